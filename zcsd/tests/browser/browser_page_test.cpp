// What a person sees who opens a shared address that no longer serves its page: headless
// Chromium at a phone's size against the real zcsd. The storage client, which asks for no
// HTML, keeps the protocol's error bodies.
#include "run_command.h"
#include "temp_folder.h"
#include "zcsd_client.h"
#include "zcsd_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using glyphor::platform::testing::runCommand;
using glyphor::platform::testing::TempFolder;
using glyphor::zcsd::testing::ZcsdProcess;
using namespace zcsd_test;

namespace {

constexpr int kPhoneWidth = 390;
constexpr int kPhoneHeight = 844;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Chromium with everything that would reach out to the network switched off, in a fresh
// profile; what it printed on standard output.
std::string chromium(const std::string& arguments, const std::string& url) {
    TempFolder profile("chromium");
    return runCommand(std::string(GLYPHOR_CHROMIUM) +
                      " --headless --no-sandbox --disable-gpu --no-first-run"
                      " --disable-background-networking --disable-component-update"
                      " --disable-sync --hide-scrollbars --user-data-dir=" +
                      quoted(profile.path().string()) + " " + arguments + " " + quoted(url) +
                      " 2>/dev/null")
        .out;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ZcsdBrowserPages, AWithdrawnOrExpiredPageSaysSoInChinese) {
    ZcsdProcess zcsd;
    ASSERT_TRUE(zcsd.started()) << zcsd.error();
    Oracle oracle;
    Http http(zcsd.port());
    const std::string object = "/Zenku_obj_20261213101500.html";
    const std::string page = "<!DOCTYPE html><html><body><pre>分享的长文本</pre></body></html>";
    ASSERT_EQ(http.send("PUT", signedTarget(oracle, request("PUT", kBucket, object)), page).status,
              200);
    const std::string base = "http://" + zcsd.hostPort();
    const std::string address = base + signedTarget(oracle, request("GET", kBucket, object));
    EXPECT_NE(chromium("--dump-dom", address).find("分享的长文本"), std::string::npos);

    ASSERT_EQ(http.send("DELETE", signedTarget(oracle, request("DELETE", kBucket, object))).status,
              200);
    const std::string expired =
        base + signedTarget(oracle, request("GET", kBucket, object, nowSeconds() - 60));
    struct Case {
        const char* name;
        std::string url;
        std::string head; // the same, signed for HEAD
        const char* says;
        long status;
        std::string json;
    };
    const Case cases[] = {
        {"withdrawn", address, signedTarget(oracle, request("HEAD", kBucket, object)), "页面已撤回",
         404, "{\"Error\":{\"code\":\"-4\",\"Message\":\"no such object\"}}"},
        {"expired", expired,
         signedTarget(oracle, request("HEAD", kBucket, object, nowSeconds() - 60)), "页面已过期",
         403, "{\"Error\":{\"code\":\"-3\",\"Message\":\"signature expired\"}}"},
    };
    TempFolder shots("zcsd-shots");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(chromium("--dump-dom", c.url).find(c.says), std::string::npos);

        // A phone's screen: the page fits it and shows its text.
        const fs::path shot = shots / (std::string(c.name) + ".png");
        chromium("--window-size=" + std::to_string(kPhoneWidth) + "," +
                     std::to_string(kPhoneHeight) + " --screenshot=" + quoted(shot.string()),
                 c.url);
        const auto size =
            runCommand(std::string(GLYPHOR_IDENTIFY) + " -format '%w %h' " + quoted(shot.string()));
        EXPECT_EQ(size.out, std::to_string(kPhoneWidth) + " " + std::to_string(kPhoneHeight));
        // Dark text on a light page: some pixels are dark, most are light.
        const auto dark =
            runCommand(std::string(GLYPHOR_CONVERT) + " " + quoted(shot.string()) +
                       " -colorspace Gray -threshold 40% -format '%[fx:1-mean]' info:");
        const double darkShare = std::atof(dark.out.c_str());
        EXPECT_GT(darkShare, 0.001) << dark.out;
        EXPECT_LT(darkShare, 0.2) << dark.out;
        if (const char* keep = std::getenv("GLYPHOR_KEEP_PHONE_SHOTS")) {
            fs::copy_file(shot, fs::path(keep) / shot.filename(),
                          fs::copy_options::overwrite_existing);
        }

        // The same answer over HTTP: the status, the shared pages' restrictive fields.
        const std::string target = c.url.substr(base.size());
        Reply reply = http.send("GET", target, std::nullopt,
                                {"Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(reply.header("content-security-policy").find("default-src 'none'"),
                  std::string::npos);
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(reply.header("x-frame-options"), "DENY");
        EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        EXPECT_NE(reply.body.find(c.says), std::string::npos);
        reply = http.send("HEAD", c.head, std::nullopt, {"Accept: text/html"});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        // The storage client asks for anything and gets the protocol's body.
        reply = http.send("GET", target, std::nullopt, {"Accept: */*"});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, c.json);
    }
    EXPECT_EQ(zcsd.stop(), 0) << zcsd.log();
}

} // namespace
