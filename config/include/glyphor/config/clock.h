#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

// The difference between this machine's clock and the input method's reference time, which the
// input method keeps per user in "Time.ini" (section "ClockCenter", key "Deviation", decimal
// seconds, local clock minus reference). Times are whole seconds since 1970-01-01 00:00 UTC cut
// to 32 bits, UTC throughout.
namespace glyphor::config {

// The order of the virtual operations is part of the interface: keep it.
class IClockInst {
public:
    virtual ~IClockInst() = default;
    // out = now - deviation. Always true.
    virtual bool GetTime(std::int32_t& out) = 0;
    // Takes REFERENCE (a time > 0) as the correct time: a clock within 119 seconds of it counts
    // as correct (deviation 0), otherwise the deviation becomes now - reference. A new deviation
    // is written to the clock file and reported through CHANGED. False for a null CHANGED or a
    // reference <= 0, and then nothing changes.
    virtual bool CalibrateTimeDeviation(std::int32_t reference, bool* changed) = 0;
    // While enabled (non-zero), Reload re-reads the clock file. Off at construction. True.
    virtual bool SetReloadEnabled(int enabled) = 0;
    // When enabled and the clock file exists, reads the deviation from it. Always true.
    virtual bool Reload() = 0;
};

class CClockInst final : public IClockInst {
public:
    // Seconds since 1970-01-01 00:00 UTC.
    using Now = std::function<std::int64_t()>;

    static std::int64_t systemNow();

    // FILE is the clock file (the user data folder's "Time.ini"); empty for none, which reads as
    // missing and cannot be written. The deviation is read from it when it exists.
    explicit CClockInst(std::filesystem::path file, Now now = systemNow);
    CClockInst(const CClockInst&) = delete;
    CClockInst& operator=(const CClockInst&) = delete;

    bool GetTime(std::int32_t& out) override;
    bool CalibrateTimeDeviation(std::int32_t reference, bool* changed) override;
    bool SetReloadEnabled(int enabled) override;
    bool Reload() override;

    // Writes the deviation to the clock file; false (logged) when that fails.
    bool FlushConfigFile();

    std::int32_t deviation() const { return deviation_.load(); }
    const std::filesystem::path& file() const { return file_; }

private:
    std::int32_t now32() const;
    std::int32_t readFile() const;

    // Any thread may read the time while another calibrates or reloads: each value is read and
    // written whole.
    std::atomic<std::int32_t> deviation_{0};
    const std::filesystem::path file_;
    std::atomic<int> reloadEnabled_{0};
    const Now now_;
};

// The process-wide clock, made on first use with the user data folder's "Time.ini"; never
// destroyed.
IClockInst& GetClockInst();

} // namespace glyphor::config
