/*
 * Shared helpers for the config tests. windowsIni builds ini bytes behind a byte order mark, and
 * FixedClock is a settable IClockInst whose calibration always fails. ConfigFolderFixture creates
 * install and data folders under a temporary folder and gives the paths of default.ini, common.ini
 * and each account's user.ini inside them. folders() hands the two folders to the code under test
 * as ConfigFolders callbacks.
 */
#pragma once

#include "byte_files.h"
#include "glyphor/config/clock.h"
#include "glyphor/config/configure.h"
#include "temp_folder.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace glyphor::config::testing {

using Bytes = std::vector<std::uint8_t>;

// An ini file as the input method writes it: the UTF-16LE mark, then the text (with its CR LF).
inline Bytes windowsIni(std::u16string_view text) {
    // 0xFF 0xFE is the UTF-16 little-endian byte order mark.
    Bytes bytes{0xFF, 0xFE};
    Bytes body = platform::testing::utf16le(text);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A clock that says what the test tells it.
class FixedClock final : public IClockInst {
public:
    explicit FixedClock(std::int32_t time)
        : time_(time) {}
    bool GetTime(std::int32_t& out) override {
        // The fields are atomic, so a test may call set while other threads read the time.
        out = time_.load();
        return true;
    }
    // This always returns false and leaves the time unchanged, so calibration never moves this
    // clock.
    bool CalibrateTimeDeviation(std::int32_t, bool*) override { return false; }
    bool SetReloadEnabled(int enabled) override {
        reloadEnabled_ = enabled;
        return true;
    }
    bool Reload() override {
        ++reloads_;
        return true;
    }
    void set(std::int32_t time) { time_ = time; }
    int reloadEnabled() const { return reloadEnabled_.load(); }
    int reloads() const { return reloads_.load(); }

private:
    std::atomic<std::int32_t> time_;
    std::atomic<int> reloadEnabled_{0};
    std::atomic<int> reloads_{0};
};

// An install folder and a user data folder in a fresh temporary folder, removed afterwards.
class ConfigFolderFixture {
public:
    ConfigFolderFixture() {
        std::filesystem::create_directories(install());
        std::filesystem::create_directories(data());
    }
    ConfigFolderFixture(const ConfigFolderFixture&) = delete;
    ConfigFolderFixture& operator=(const ConfigFolderFixture&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path install() const { return root_ / "install"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path defaultIni() const { return install() / "default.ini"; }
    std::filesystem::path commonIni() const { return data() / "common.ini"; }
    // Example: userIni("a") is data/Account/a/user.ini. The default ".common" is the folder name
    // used when no account folder matches.
    std::filesystem::path userIni(const std::string& account = ".common") const {
        return data() / "Account" / account / "user.ini";
    }

    ConfigFolders folders() const {
        const auto installFolder = install();
        const auto dataFolder = data();
        // The lambdas hold copies of the paths, so they stay valid after the fixture is gone.
        return ConfigFolders{[installFolder] { return installFolder; },
                             [dataFolder] { return dataFolder; }};
    }

    void write(const std::filesystem::path& file, std::u16string_view text) const {
        // The parent folders are created first, so a file inside an account folder can be written
        // directly.
        std::filesystem::create_directories(file.parent_path());
        platform::testing::writeBytes(file, windowsIni(text));
    }

private:
    platform::testing::TempFolder root_{"config"};
};

} // namespace glyphor::config::testing
