/*
 * Keeps the gap, in seconds, between this machine's clock and a reference time that callers
 * supply, so that GetTime reports the corrected time. The deviation is read from the
 * ClockCenter/Deviation entry of an ini file when the object is built, and again on Reload while
 * reloading is enabled. CalibrateTimeDeviation measures a new deviation and writes it back through
 * FlushConfigFile only when it changes. GetClockInst makes a single instance for the process,
 * backed by Time.ini in the user data folder.
 */
#include "glyphor/config/clock.h"

#include "glyphor/config/environment.h"
#include "glyphor/platform/ini_profile.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace glyphor::config {
namespace fs = std::filesystem;
namespace {

constexpr std::u16string_view kSection = u"ClockCenter";
constexpr std::u16string_view kKey = u"Deviation";
// A clock this close to the reference counts as right: small differences are network delay.
constexpr std::int64_t kAgreeingSeconds = 120;

// The input method's times are the low 32 bits of the 64-bit count.
std::int32_t low32(std::int64_t value) {
    // Keeps the low 32 bits and reads them as signed. For example, 0x100000005 gives 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

} // namespace

std::int64_t CClockInst::systemNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

CClockInst::CClockInst(fs::path file, Now now)
    : file_(std::move(file))
    , now_(std::move(now)) {
    // When the file is missing, readFile hands back the deviation already held in memory, so
    // construction then keeps the member's initial value.
    deviation_ = readFile();
}

std::int32_t CClockInst::now32() const {
    return low32(now_());
}

std::int32_t CClockInst::readFile() const {
    std::error_code ec;
    // A missing or unnamed file leaves the in-memory deviation as it is, so Reload never resets it
    // to 0 just because Time.ini is gone.
    if (file_.empty() || !fs::exists(file_, ec)) {
        return deviation_.load();
    }
    return platform::getProfileInt(kSection, kKey, 0, file_);
}

bool CClockInst::GetTime(std::int32_t& out) {
    // Example: the clock reads 1000 and the deviation is 300, so the result is 700, which is the
    // reference time the deviation was measured against.
    out = low32(static_cast<std::int64_t>(now32()) - deviation_.load());
    return true;
}

bool CClockInst::CalibrateTimeDeviation(std::int32_t reference, bool* changed) {
    if (changed == nullptr) {
        return false;
    }
    *changed = false;
    // A reference of zero or less is rejected, and *changed stays false.
    if (reference <= 0) {
        stats::Log(stats::kLogTrace, "ClockInst",
                   "[CalibrateTimeDeviation] the time param is error:%d", reference);
        return false;
    }
    std::int64_t difference = static_cast<std::int64_t>(now32()) - reference;
    // Example: now 1000 and reference 900 give 100, which is under 120 and becomes 0. Reference
    // 700 gives 300, which is kept.
    if (std::llabs(difference) < kAgreeingSeconds) {
        stats::Log(stats::kLogTrace, "ClockInst", "the system time is corrent");
        difference = 0;
    }
    const std::int32_t deviation = low32(difference);
    // The file is written only on a real change, and *changed reports it even if the flush then
    // fails.
    if (deviation != deviation_.load()) {
        *changed = true;
        deviation_ = deviation;
        FlushConfigFile();
    }
    return true;
}

bool CClockInst::SetReloadEnabled(int enabled) {
    reloadEnabled_ = enabled;
    return true;
}

bool CClockInst::Reload() {
    if (reloadEnabled_.load() != 0) {
        deviation_ = readFile();
    }
    return true;
}

bool CClockInst::FlushConfigFile() {
    const std::u16string text = platform::utf8ToUtf16(std::to_string(deviation_.load()));
    // An empty path, which means there was no user data folder, counts as a failed flush.
    if (file_.empty() || !platform::writeProfileString(kSection, kKey, text, file_)) {
        stats::Log(stats::kLogTrace, "ClockInst", "FlushConfigFile flush failed");
        return false;
    }
    return true;
}

IClockInst& GetClockInst() {
    // Built once under the language's thread-safe static initialisation and never deleted. With no
    // user data folder the path is empty, and the clock then works from memory only.
    static CClockInst* instance = [] {
        const fs::path folder = GetUserDataFolder();
        return new CClockInst(folder.empty() ? fs::path() : folder / "Time.ini");
    }();
    return *instance;
}

} // namespace glyphor::config
