// Long-text sharing through a real proxy (tinyproxy with basic authentication), configured as
// the input method configures it: "/Common/ProxyType" 3, server, port, user and the password
// encrypted with the pass phrase.
#include "byte_files.h"
#include "glyphor/config/environment.h"
#include "longtext_environment.h"
#include "loopback_port.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace glyphor::ui {
namespace {

namespace fs = std::filesystem;
using platform::testing::readText;
using platform::testing::writeText;
using testing::LongTextEnvironment;
using testing::TempFolder;

constexpr char kProxyUser[] = "zenku";
constexpr char kProxyPassword[] = "Passw0rd42";
constexpr char16_t kProxyPassword16[] = u"Passw0rd42";

QByteArray utf16le(std::u16string_view text) {
    const std::vector<std::uint8_t> bytes = platform::testing::utf16le(text);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// The password as the input method stores it: RC4 (by openssl, keyed with the MD5 of the pass
// phrase's first UTF-16LE bytes, one per character) as four hex digits per UTF-16 unit.
std::string encryptPassword(const std::u16string& password) {
    const std::u16string phrase(config::kProxyPassPhrase);
    const QByteArray phraseBytes = utf16le(phrase).left(static_cast<int>(phrase.size()));
    const QByteArray key = QCryptographicHash::hash(phraseBytes, QCryptographicHash::Md5).toHex();
    QProcess openssl;
    openssl.start("openssl", {"enc", "-rc4", "-K", QString::fromLatin1(key), "-nosalt", "-provider",
                              "legacy", "-provider", "default"});
    openssl.write(utf16le(password));
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        ADD_FAILURE() << "openssl: " << openssl.readAllStandardError().toStdString();
        return {};
    }
    const QByteArray cipher = openssl.readAllStandardOutput();
    std::string hex;
    for (int i = 0; i + 1 < cipher.size(); i += 2) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04x",
                      static_cast<unsigned char>(cipher[i]) |
                          static_cast<unsigned char>(cipher[i + 1]) << 8);
        hex += unit;
    }
    return hex;
}

// tinyproxy on a free loopback port, requiring the user and password, logging every request.
class Tinyproxy : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>("tinyproxy");
        port_ = glyphor::platform::testing::freeLoopbackPort();
        const fs::path config = *folder_ / "tinyproxy.conf";
        writeText(config, "Port " + std::to_string(port_) +
                              "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                              "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" +
                              (*folder_ / "tinyproxy.log").string() + "\"\nBasicAuth " +
                              kProxyUser + " " + std::string(kProxyPassword) + "\n");
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(GLYPHOR_TINYPROXY, {"-d", "-c", QString::fromStdString(config.string())});
        ASSERT_TRUE(process_.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
                return socket.waitForConnected(200);
            },
            15000));

        // The input method's configuration, as its own tools write it.
        writeText(LongTextEnvironment::userData() / "common.ini",
                  "[Common]\n/Common/ProxyType=3\n/Common/ProxyServer=127.0.0.1\n"
                  "/Common/ProxyPort=" +
                      std::to_string(port_) + "\n/Common/ProxyUser=" + kProxyUser +
                      "\n/Common/ProxyPassword=" + encryptPassword(kProxyPassword16) + "\n");
    }
    void TearDown() override {
        process_.terminate();
        process_.waitForFinished(10000);
        folder_.reset();
    }
    static std::string log() { return readText(*folder_ / "tinyproxy.log"); }

private:
    QProcess process_;
    int port_ = 0;
    static inline std::unique_ptr<TempFolder> folder_;
};

// The folders and service first, then the proxy that writes into them.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LongTextEnvironment);
[[maybe_unused]] ::testing::Environment* const kProxy =
    ::testing::AddGlobalTestEnvironment(new Tinyproxy);

class ThroughAProxy : public testing::DialogTest {};

TEST_F(ThroughAProxy, ThePageIsUploadedThroughTheConfiguredProxyWithItsPassword) {
    ASSERT_FALSE(HasFatalFailure());
    click(u"btnLText");
    setLongText(QStringLiteral("经由代理上传 & <proxied>"));
    click(u"btnBuild");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return dlg_->GetShareState() != ShareState::Uploading; }, 30000));
    ASSERT_EQ(dlg_->GetShareState(), ShareState::Shared) << Tinyproxy::log();
    const std::optional<std::string> url = preview();
    ASSERT_TRUE(url.has_value());
    const testing::HttpAnswer page = testing::HttpGet(*url);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("经由代理上传 &amp; &lt;proxied&gt;"), std::string::npos);

    // The upload and the address's metadata request went through the proxy, which let them
    // pass only with the configured user and password.
    const std::string log = Tinyproxy::log();
    const std::string object = dlg_->GetObjectName();
    EXPECT_NE(log.find("PUT http://" + LongTextEnvironment::zcsd().hostPort() + "/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("HEAD http://" + LongTextEnvironment::zcsd().hostPort() + "/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(object), std::string::npos) << log;
    // tinyproxy logs no refusal; a request it let through is one it connected onwards.
    const auto count = [&log](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos;
             at = log.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("Request (file descriptor"), count("Established connection to host")) << log;
    // The password is a secret: no log of ours or the service's holds it.
    EXPECT_EQ(LongTextEnvironment::zcsd().log().find(kProxyPassword), std::string::npos);

    click(u"btnDelUrl");
    ASSERT_TRUE(dlg_->WaitForDeletions(std::chrono::seconds(30)));
    EXPECT_NE(Tinyproxy::log().find("DELETE http://"), std::string::npos);
}

} // namespace
} // namespace glyphor::ui
