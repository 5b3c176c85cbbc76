#pragma once

#include "glyphor/cloud/zcs_sdk.h"
#include "scoped_env.h"
#include "services.h"

#include <gtest/gtest.h>
#include <string>

namespace glyphor::cloud::testing {

// Settings that send every request through the proxy on PORT of this machine.
inline proxy_settings loopbackProxy(int port) {
    proxy_settings settings;
    settings.mode = kProxyConfigured;
    settings.server = u"127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port);
    return settings;
}

// One zcsd for a whole suite, and nothing of the session's proxy settings between the client
// and it: the process-wide proxy settings are reset around every test, and the proxy
// variables unset for its length.
class ZcsdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zcsd_ = new ZcsdProcess; }
    static void TearDownTestSuite() {
        // A sanitizer report or a crash in the service fails the suite that caused it.
        if (zcsd_->started()) {
            EXPECT_EQ(zcsd_->stop(), 0) << zcsd_->log().substr(0, 4000);
        }
        delete zcsd_;
        zcsd_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(zcsd_->started()) << zcsd_->error();
        set_proxy_settings(proxy_settings{});
    }
    void TearDown() override { set_proxy_settings(proxy_settings{}); }

    // Object names unique to the running test.
    static std::string objectName(const std::string& tag) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->name()) + "-" + tag;
    }

    static inline ZcsdProcess* zcsd_ = nullptr;

private:
    platform::testing::ScopedEnv noHttpProxy_{"http_proxy", std::nullopt};
    platform::testing::ScopedEnv noHttpProxyUpper_{"HTTP_PROXY", std::nullopt};
    platform::testing::ScopedEnv noNoProxy_{"no_proxy", std::nullopt};
    platform::testing::ScopedEnv noNoProxyUpper_{"NO_PROXY", std::nullopt};
    platform::testing::ScopedEnv noAllProxy_{"all_proxy", std::nullopt};
};

} // namespace glyphor::cloud::testing
