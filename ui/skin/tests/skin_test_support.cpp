/*
 * Test helpers for skin code. app() makes one QApplication on its first call and keeps it for the
 * rest of the process. ResourceFolder makes a uniquely named temporary folder, points the paint
 * manager's resource path at it while it lives, and writes text files and solid-colour pictures
 * into it. RecordingWindow logs each notification, custom message and offered control class so
 * tests can read them afterwards. Because skin names are resolved against the resource path, a
 * folder must be set up before a window reads its skin.
 */
#include "skin_test_support.h"

#include "glyphor/skin/container.h"

#include <QImage>
#include <fstream>
#include <random>

namespace glyphor::skin::testing {

QApplication& app() {
    // The statics keep argc and argv valid for as long as the application, which holds on to them;
    // the application is never deleted.
    static int argc = 1;
    static char name[] = "glyphor_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

ResourceFolder::ResourceFolder(const std::string& prefix) {
    std::random_device random;
    // Two random numbers after the prefix make a clash with another test run's folder unlikely.
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
    CPaintManagerUI::SetResourcePath(CDuiString::FromUtf8(path_.string()));
}

ResourceFolder::~ResourceFolder() {
    std::error_code ignored;
    // Removal errors go into ignored instead of throwing; the resource path is cleared after the
    // folder is gone.
    std::filesystem::remove_all(path_, ignored);
    CPaintManagerUI::SetResourcePath(CDuiString());
}

void ResourceFolder::write(const std::string& name, const std::string& content) const {
    // Binary and truncating, so the file holds exactly content and replaces any earlier file of
    // that name.
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << content;
}

void ResourceFolder::writePicture(const std::string& name, int width, int height,
                                  unsigned argb) const {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(argb);
    // QImage::save picks the file format from the name's extension.
    image.save(QString::fromStdString((path_ / name).string()));
}

void RecordingWindow::Notify(TNotifyUI& msg) {
    notifications.push_back(Recorded{msg.sType.str(), msg.pSender, msg.wParam});
}

LRESULT RecordingWindow::HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                             bool& handled) {
    // The two notify fields stay 0 unless the message is WM_NOTIFY, whose lParam points at an
    // NMHDR.
    RecordedMessage recorded{message, wParam, 0, 0};
    if (message == WM_NOTIFY) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        recorded.notifyCode = header->code;
        recorded.notifyId = header->idFrom;
    }
    messages.push_back(recorded);
    // handled stays false, so the base class still processes each message after it is recorded.
    handled = false;
    return 0;
}

CControlUI* RecordingWindow::CreateControl(const CDuiString& className) {
    // Every offered class name is recorded; only "Custom", in any case, yields a control, a plain
    // container, and other names get nullptr.
    offeredClasses.push_back(className.str());
    if (className.EqualsNoCase(u"Custom")) {
        return new CContainerUI;
    }
    return nullptr;
}

void RecordingWindow::InitWindow() {
    // Tests read this flag to tell whether creation got as far as InitWindow.
    initWindowRan = true;
}

int RecordingWindow::count(std::u16string_view type) const {
    int n = 0;
    for (const auto& recorded : notifications) {
        // Types are compared exactly, so the match is case-sensitive.
        n += recorded.type == type ? 1 : 0;
    }
    return n;
}

} // namespace glyphor::skin::testing
