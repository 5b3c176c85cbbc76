#pragma once

// What the long-text end-to-end tests share: per-user folders in a temporary tree and the real
// storage service on a free loopback port, named as the host in "debugset.ini" (the storage
// client reads it once per process).
#include "dialog_test_support.h"
#include "zcsd_process.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace glyphor::ui::testing {

class LongTextEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<TempFolder>("glyphor-e2e-home-");
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            std::filesystem::create_directories(*root_ / name);
            ::setenv(name, (*root_ / name).c_str(), 1);
        }
        ::setenv("GLYPHOR_REGISTRY_ROOT", (*root_ / "registry").c_str(), 1);
        zcsd_ = std::make_unique<zcsd::testing::ZcsdProcess>();
        ASSERT_TRUE(zcsd_->started()) << zcsd_->error();
        std::filesystem::create_directories(userData());
        platform::testing::writeText(userData() / "debugset.ini",
                                     "[default]\nzcshostname=" + zcsd_->hostPort() + "\n");
    }
    void TearDown() override {
        zcsd_.reset();
        root_.reset();
    }
    static zcsd::testing::ZcsdProcess& zcsd() { return *zcsd_; }
    static std::filesystem::path userData() {
        return *root_ / "XDG_DATA_HOME" / "Zenku" / "ZenkuPinyin";
    }
    static const std::filesystem::path& root() { return root_->path(); }

private:
    static inline std::unique_ptr<TempFolder> root_;
    static inline std::unique_ptr<zcsd::testing::ZcsdProcess> zcsd_;
};

} // namespace glyphor::ui::testing
