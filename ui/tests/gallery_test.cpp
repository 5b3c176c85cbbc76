// The window's states that saving, copying and the phone icon bring, as the README's gallery
// pictures them: every text readable (4.5:1 or better) in each, and a picture of each.
#include "dialog_test_support.h"
#include "glyphor/skin/edit.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;

class Gallery : public testing::DialogTest {
protected:
    void hover(const char16_t* name) {
        skin::TNotifyUI msg;
        msg.sType = skin::kNotifyMouseEnter;
        msg.pSender = find<skin::CControlUI>(name);
        dlg_->Notify(msg);
    }
    testing::TempFolder files_{"gallery"};
};

TEST_F(Gallery, ConfirmationsAndThePhonePictureReadClearly) {
    find<skin::CRichEditUI>(u"redSText")
        ->GetTextEdit()
        ->insertPlainText(QStringLiteral("扫一扫，把这段文字带到手机上。Glyphor 二维码"));
    hover(u"aniImage");
    answers_->saveFiles = {files_ / "Zenku_Glyphkit_20141231235959.png"};
    click(u"btnSave");
    ASSERT_TRUE(visible(u"txtConfirm"));
    EXPECT_EQ(text(u"txtConfirm"), "已保存 Zenku_Glyphkit_20141231235959.png");
    EXPECT_TRUE(visible(u"btnSave"));
    testing::PictureState(*dlg_, "short_saved");

    click(u"btnVCard");
    find<skin::CEditUI>(u"editName")->GetLineEdit()->insert(QStringLiteral("李雷"));
    find<skin::CEditUI>(u"editEmail")->GetLineEdit()->insert(QStringLiteral("lilei@example.com"));
    hover(u"aniImage");
    click(u"btnCopy");
    EXPECT_EQ(text(u"txtConfirm"), "已复制");
    testing::PictureState(*dlg_, "card_copied");

    // The line goes by itself after a few seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !visible(u"txtConfirm"); }, 10000));
    click(u"btnSText");
    hover(u"btnLink");
    ASSERT_TRUE(visible(u"aniDownload"));
    testing::PictureState(*dlg_, "short_phone");
}

} // namespace
} // namespace glyphor::ui
