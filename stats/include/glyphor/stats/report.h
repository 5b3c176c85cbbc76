#pragma once

#include "glyphor/platform/hresult.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The encrypted usage-statistics report file that the input method collects. Each record is one
// UTF-16LE line ("Op=... Type=... Time=... item=value\r\n"); the whole text, zero-padded to a
// multiple of 16 bytes, is AES-128-ECB encrypted block by block with no padding block, and the
// file is exactly that long. Readers end the text at its first zero code unit.
namespace glyphor::stats {

using platform::HResult;

using AesKey = std::array<std::uint8_t, 16>;

// The collector's key: the 16 ASCII characters themselves are the key bytes.
inline constexpr std::string_view kDefaultStatisticsKeyText = "7A3C91D0B5E2480f";
AesKey defaultStatisticsKey();
// A key text must be exactly 16 ASCII characters; anything else gives no key.
std::optional<AesKey> statisticsKeyFromText(std::string_view text);

// In place over length bytes, rounded down to a multiple of 16, each block on its own. False for
// a null key or data, a length below 16, or a cipher failure.
bool CryptEncrypt_AesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data);
bool CryptDecrypt_AesEcb(std::size_t length, const std::uint8_t* key, std::uint8_t* data);

using ReportPairs = std::vector<std::pair<std::u16string, std::u16string>>;

struct UtcTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// The current UTC time; nullopt when it cannot be had (the record then has no "Time=").
using UtcClock = std::function<std::optional<UtcTime>()>;
std::optional<UtcTime> systemUtcNow();

// One record as its line, "\r\n" included. Time as "%d_%d_%d_%d_%d_%d_%d", no zero padding.
std::u16string formatReportLine(std::u16string_view type, const ReportPairs& pairs,
                                std::u16string_view operation, const std::optional<UtcTime>& time);

// Writes records into <user data folder>/ClientStat/External/<file name>.dat. One object per
// process is enough; calls are meant for one thread (the dialog's), while other processes are
// kept out by an exclusive lock on the file for the length of each record.
//
// A record costs the same whatever the file's size: only the last, partly filled block is
// re-encrypted and the new blocks appended. The change goes first to "<name>.dat.journal"
// beside the file and is replayed from there if the process dies while writing, so a crash
// loses at most the record being written; a journal is replayed only onto the report it was
// written for, and dropped (logged) when the report was deleted and made anew meanwhile. A file
// that is not a well-formed report (length not a multiple of 16, or a last line that does not end
// with "\r\n" before the zero padding) is left exactly as it is and the record fails, as does a
// record when the report or the journal's name is taken by something other than a regular file
// (a FIFO, a folder, a link for the journal): neither is opened in a way that could wait.
class CReportWork {
public:
    struct Options {
        std::filesystem::path userDataFolder;
        AesKey key = defaultStatisticsKey();
        UtcClock clock = systemUtcNow;
        // When another process holds the file, retry this often with this pause in between.
        int openAttempts = 10;
        std::chrono::milliseconds retryDelay{100};
        // For crash tests: runs once the journal is safely written, before the report is touched.
        std::function<void()> afterJournalWritten;
    };

    explicit CReportWork(Options options);

    // S_OK, or E_FAIL with the reason logged. Texts must hold no NUL, CR or LF (they would cut
    // or split the line); the file name no '/'.
    HResult ReportToFile(std::u16string_view type, const ReportPairs& pairs,
                         std::u16string_view operation, std::u16string_view fileName);

    // The five record kinds; the operation and the file name are "Glyphor".
    HResult CountUse(std::u16string_view item);
    HResult RecordTextLength(std::u16string_view item, int length);
    HResult RecordLaunch();
    HResult CountMobileIme(std::u16string_view item);
    HResult RecordTimeout();

    std::filesystem::path reportPath(std::u16string_view fileName) const;

private:
    Options options_;
};

} // namespace glyphor::stats
