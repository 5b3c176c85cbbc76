#include "glyphor/stats/report.h"

#include "glyphor/base/result.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace glyphor::stats {
namespace fs = std::filesystem;
using platform::kEFail;
using platform::kSOk;

namespace {

constexpr std::size_t kBlock = 16;
constexpr const char* kModule = "CReportWork";
constexpr std::u16string_view kOperation = u"Glyphor";
constexpr std::u16string_view kFileName = u"Glyphor";
// "GLYLORJ1" journals (written by earlier versions) carry no anchor; "GLYLORJ2" ones do.
constexpr std::uint64_t kJournalMagicV1 = 0x314a524f4c594c47ULL;
constexpr std::uint64_t kJournalMagic = 0x324a524f4c594c47ULL;
// A record's journal holds two blocks of the old file and the record's own blocks; anything
// longer at that name is not ours.
constexpr std::size_t kMaxJournalBytes = 1u << 20;

using platform::UniqueFd;

using Bytes = std::vector<std::uint8_t>;

// Short transfers and EINTR are carried on; an error or the end of the file before `length`
// bytes is a failure.
template <typename Byte, typename Transfer>
bool transferExact(Transfer transfer, int fd, Byte* data, std::size_t length,
                   std::uint64_t offset) {
    while (length > 0) {
        ssize_t n = transfer(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool preadExact(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    return transferExact(::pread, fd, data, length, offset);
}

bool pwriteExact(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    return transferExact(::pwrite, fd, data, length, offset);
}

std::uint64_t fileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void putU64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * 0x100000001b3ULL;
    }
    return hash;
}

// What one record changes: `bytes` replace the file from `offset` on, and the file ends after
// them. `oldSize` and `oldTail` (the ciphertext that stood at offset) allow the change to be
// undone when writing fails. `anchor` is the ciphertext block just before offset, which the
// change never touches: a replay checks it to make sure the journal belongs to the file now at
// that name, and not to one that was deleted since.
struct Change {
    std::uint64_t oldSize = 0;
    std::uint64_t offset = 0;
    Bytes anchor; // empty when offset is 0 (and in journals of earlier versions)
    Bytes oldTail;
    Bytes bytes;
};

// magic, old size, offset, anchor length, old tail length, new length, anchor, old tail, new
// bytes, checksum.
Bytes encodeJournal(const Change& change) {
    Bytes out;
    putU64(out, kJournalMagic);
    putU64(out, change.oldSize);
    putU64(out, change.offset);
    putU64(out, change.anchor.size());
    putU64(out, change.oldTail.size());
    putU64(out, change.bytes.size());
    out.insert(out.end(), change.anchor.begin(), change.anchor.end());
    out.insert(out.end(), change.oldTail.begin(), change.oldTail.end());
    out.insert(out.end(), change.bytes.begin(), change.bytes.end());
    putU64(out, fnv1a(out.data(), out.size()));
    return out;
}

std::optional<Change> decodeJournal(const std::string& text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    if (size < 8) {
        return std::nullopt;
    }
    const std::uint64_t magic = getU64(in);
    const bool withAnchor = magic == kJournalMagic;
    if (!withAnchor && magic != kJournalMagicV1) {
        return std::nullopt;
    }
    const std::size_t header = withAnchor ? 6 * 8 : 5 * 8;
    if (size < header + 8 || getU64(in + size - 8) != fnv1a(in, size - 8)) {
        return std::nullopt;
    }
    Change change;
    std::size_t field = 8;
    auto next = [&] {
        const std::uint64_t value = getU64(in + field);
        field += 8;
        return value;
    };
    change.oldSize = next();
    change.offset = next();
    const std::uint64_t anchorLength = withAnchor ? next() : 0;
    const std::uint64_t oldLength = next();
    const std::uint64_t newLength = next();
    if (anchorLength > kBlock || oldLength > kBlock || newLength > size ||
        size != header + anchorLength + oldLength + newLength + 8 || change.offset < anchorLength ||
        change.offset > change.oldSize) {
        return std::nullopt;
    }
    const std::uint8_t* at = in + header;
    change.anchor.assign(at, at + anchorLength);
    at += anchorLength;
    change.oldTail.assign(at, at + oldLength);
    at += oldLength;
    change.bytes.assign(at, at + newLength);
    return change;
}

bool applyChange(int fd, const Change& change) {
    std::uint64_t end = change.offset + change.bytes.size();
    return pwriteExact(fd, change.bytes.data(), change.bytes.size(), change.offset) &&
           ::ftruncate(fd, static_cast<off_t>(end)) == 0 && ::fdatasync(fd) == 0;
}

bool undoChange(int fd, const Change& change) {
    return pwriteExact(fd, change.oldTail.data(), change.oldTail.size(), change.offset) &&
           ::ftruncate(fd, static_cast<off_t>(change.oldSize)) == 0 && ::fdatasync(fd) == 0;
}

// Why a complete journal does not belong to the report as it is now; nullopt when it does. A
// writer that died left the report as it was, or with part of the change written over its end,
// so the size lies between the old and the new one and the anchor is still in place. Without an
// anchor, every block from the offset on must be the old or the new one.
std::optional<std::string> journalMismatch(int fd, const Change& change) {
    const std::uint64_t size = fileSize(fd);
    const std::uint64_t end = change.offset + change.bytes.size();
    if (size < change.oldSize || size > std::max(change.oldSize, end)) {
        return "the report is " + std::to_string(size) + " bytes long, the journal expects " +
               std::to_string(change.oldSize) + " to " + std::to_string(end);
    }
    if (!change.anchor.empty()) {
        Bytes found(change.anchor.size());
        if (!preadExact(fd, found.data(), found.size(), change.offset - found.size()) ||
            found != change.anchor) {
            return std::string("the report's text before the record is not the one the journal "
                               "was written for");
        }
        return std::nullopt;
    }
    Bytes found(size - change.offset);
    if (!preadExact(fd, found.data(), found.size(), change.offset)) {
        return std::string("the report cannot be read");
    }
    for (std::size_t at = 0; at < found.size(); at += kBlock) {
        const std::size_t length = std::min(kBlock, found.size() - at);
        auto same = [&](const Bytes& expected) {
            return at + length <= expected.size() &&
                   std::equal(found.begin() + static_cast<std::ptrdiff_t>(at),
                              found.begin() + static_cast<std::ptrdiff_t>(at + length),
                              expected.begin() + static_cast<std::ptrdiff_t>(at));
        };
        if (!same(change.oldTail) && !same(change.bytes)) {
            return "the report's block at " + std::to_string(change.offset + at) +
                   " is neither the old nor the new one";
        }
    }
    return std::nullopt;
}

// Finishes a record that an earlier process did not: a complete journal that belongs to the
// report is written forward; an incomplete one means the report was never touched, and one that
// belongs to another file (the report was deleted and made anew meanwhile) is dropped. Fails,
// with the reason logged, when no journal can be kept at that name (something that is not a
// regular file is there) or the report could not be mended (the journal then stays for the next
// try).
bool recoverJournal(int fd, const fs::path& journal) {
    const Result<std::string> read =
        platform::readRegularFile(journal, kMaxJournalBytes, platform::FollowLinks::No);
    if (!read && read.error().kind == ErrorKind::NotFound) {
        return true;
    }
    if (!read && read.error().kind == ErrorKind::TooLarge) {
        // No journal of ours is that long.
        LogNoModule(kLogFailure, "ReportToFile dropped the journal: %s",
                    read.error().message.c_str());
        ::unlink(journal.c_str());
        return true;
    }
    if (!read) {
        LogNoModule(kLogFailure, "ReportToFile no record is written until this is mended: %s",
                    read.error().message.c_str());
        return false;
    }
    if (auto change = decodeJournal(*read)) {
        if (auto mismatch = journalMismatch(fd, *change)) {
            LogNoModule(kLogFailure, "ReportToFile dropped the journal %s: %s", journal.c_str(),
                        mismatch->c_str());
        } else if (!applyChange(fd, *change)) {
            LogNoModule(kLogFailure, "ReportToFile cannot finish the record in %s",
                        journal.c_str());
            return false;
        } else {
            Log(kLogNotice, kModule, "finished an interrupted record from %s", journal.c_str());
        }
    } else {
        Log(kLogNotice, kModule, "dropped the incomplete journal %s", journal.c_str());
    }
    ::unlink(journal.c_str());
    return true;
}

bool writeJournal(const fs::path& journal, const Change& change) {
    Bytes data = encodeJournal(change);
    if (data.size() > kMaxJournalBytes) {
        LogNoModule(kLogFailure, "ReportToFile the record is too long (%zu bytes)", data.size());
        return false;
    }
    // Never through a link, and never into anything but a regular file of our own.
    const Result<platform::UniqueFd> opened = platform::openRegularFile(
        journal, O_WRONLY | O_CREAT | O_TRUNC, platform::FollowLinks::No, 0600);
    if (!opened) {
        LogNoModule(kLogFailure, "ReportToFile %s", opened.error().message.c_str());
        return false;
    }
    const bool ok =
        pwriteExact(opened->get(), data.data(), data.size(), 0) && ::fdatasync(opened->get()) == 0;
    if (!ok) {
        ::unlink(journal.c_str());
    }
    return ok;
}

char16_t unitAt(const std::uint8_t* block, std::size_t index) {
    return static_cast<char16_t>(block[2 * index] | (block[2 * index + 1] << 8));
}

// Where the text of a well-formed report ends, and the plain text that shares its last block.
struct Tail {
    std::uint64_t offset = 0; // the rewrite starts here
    Bytes anchor;             // the file's block before offset, none when offset is 0
    Bytes oldCipher;          // the file's bytes from offset on (the partly filled block)
    Bytes keptPlain;          // their plain text, without the zero padding
};

Result<Tail> readTail(int fd, std::uint64_t size, const AesKey& key) {
    Tail tail;
    if (size == 0) {
        return tail;
    }
    if (size % kBlock != 0) {
        return makeError("length " + std::to_string(size) + " is not a multiple of 16");
    }
    // The last block holds the padding; the one before may hold the "\r" of the final "\r\n".
    std::size_t length = size >= 2 * kBlock ? 2 * kBlock : kBlock;
    Bytes cipher(length);
    if (!preadExact(fd, cipher.data(), length, size - length)) {
        return makeError("ReadFile");
    }
    Bytes plain = cipher;
    if (!CryptDecrypt_AesEcb(length, key.data(), plain.data())) {
        return makeError("CryptDecrypt_AesEcb");
    }
    const std::uint8_t* last = plain.data() + length - kBlock;
    constexpr std::size_t kUnits = kBlock / 2;
    std::size_t textUnits = 0;
    while (textUnits < kUnits && unitAt(last, textUnits) != 0) {
        ++textUnits;
    }
    for (std::size_t i = textUnits; i < kUnits; ++i) {
        if (unitAt(last, i) != 0) {
            return makeError("damaged: text after the padding (wrong key?)");
        }
    }
    if (textUnits == 0) {
        return makeError("damaged: a block of padding only");
    }
    // Units counted from the start of the last block; -1 is the previous block's last unit.
    auto unit = [&](std::ptrdiff_t index) -> std::optional<char16_t> {
        if (index >= 0) {
            return unitAt(last, static_cast<std::size_t>(index));
        }
        if (length < 2 * kBlock) {
            return std::nullopt;
        }
        return unitAt(plain.data(),
                      static_cast<std::size_t>(static_cast<std::ptrdiff_t>(kUnits) + index));
    };
    auto end = static_cast<std::ptrdiff_t>(textUnits);
    if (unit(end - 2) != u'\r' || unit(end - 1) != u'\n') {
        return makeError("truncated: the last line does not end with a line break");
    }
    if (textUnits < kUnits) {
        tail.offset = size - kBlock;
        tail.oldCipher.assign(cipher.end() - kBlock, cipher.end());
        tail.keptPlain.assign(last, last + 2 * textUnits);
        if (length == 2 * kBlock) {
            tail.anchor.assign(cipher.begin(), cipher.begin() + kBlock);
        }
    } else {
        tail.offset = size;
        tail.anchor.assign(cipher.end() - kBlock, cipher.end());
    }
    return tail;
}

bool isPrintableField(std::u16string_view text) {
    return text.find_first_of(u"\r\n") == std::u16string_view::npos &&
           text.find(u'\0') == std::u16string_view::npos;
}

std::u16string ascii(const char* text) {
    return std::u16string(text, text + std::strlen(text));
}

} // namespace

std::optional<UtcTime> systemUtcNow() {
    timespec now{};
    std::tm parts{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::gmtime_r(&now.tv_sec, &parts) == nullptr) {
        return std::nullopt;
    }
    return UtcTime{parts.tm_year + 1900,
                   parts.tm_mon + 1,
                   parts.tm_mday,
                   parts.tm_hour,
                   parts.tm_min,
                   parts.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000)};
}

std::u16string formatReportLine(std::u16string_view type, const ReportPairs& pairs,
                                std::u16string_view operation, const std::optional<UtcTime>& time) {
    std::u16string line = u"Op=";
    line += operation;
    line += u" Type=";
    line += type;
    line += u" ";
    if (time) {
        char text[96];
        int n = std::snprintf(text, sizeof text, "%d_%d_%d_%d_%d_%d_%d", time->year, time->month,
                              time->day, time->hour, time->minute, time->second, time->millisecond);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof text) {
            line += u"Time=" + ascii(text);
        }
    }
    for (const auto& [item, value] : pairs) {
        line += u" ";
        line += item;
        line += u"=";
        line += value;
    }
    line += u"\r\n";
    return line;
}

CReportWork::CReportWork(Options options)
    : options_(std::move(options)) {}

fs::path CReportWork::reportPath(std::u16string_view fileName) const {
    return options_.userDataFolder / "ClientStat" / "External" /
           (platform::utf16ToUtf8(fileName) + ".dat");
}

HResult CReportWork::ReportToFile(std::u16string_view type, const ReportPairs& pairs,
                                  std::u16string_view operation, std::u16string_view fileName) try {
    bool fieldsOk = isPrintableField(type) && isPrintableField(operation) && !fileName.empty() &&
                    isPrintableField(fileName) && fileName.find(u'/') == std::u16string_view::npos;
    for (const auto& [item, value] : pairs) {
        fieldsOk = fieldsOk && isPrintableField(item) && isPrintableField(value);
    }
    if (!fieldsOk) {
        LogNoModule(kLogFailure, "ReportToFile invalid record: a text holds a line break or NUL");
        return kEFail;
    }
    if (options_.userDataFolder.empty()) {
        LogNoModule(kLogFailure, "ReportToFile no user data folder");
        return kEFail;
    }
    const fs::path path = reportPath(fileName);
    if (auto made = platform::createFolders(path.parent_path()); !made) {
        LogNoModule(kLogFailure, "ReportToFile CreateDirectory Failed: %s",
                    made.error().message.c_str());
        return kEFail;
    }

    // Another process (the input method's collector) may hold the file; it gets a moment.
    UniqueFd fd;
    for (int attempt = 0; attempt < options_.openAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(options_.retryDelay);
        }
        Result<UniqueFd> candidate =
            platform::openRegularFile(path, O_RDWR | O_CREAT, platform::FollowLinks::Yes, 0666);
        if (!candidate && candidate.error().kind == ErrorKind::NotRegularFile) {
            // Waiting would not change what it is.
            LogNoModule(kLogFailure, "ReportToFile CreateFile Filed: %s",
                        candidate.error().message.c_str());
            return kEFail;
        }
        if (candidate && ::flock(candidate->get(), LOCK_EX | LOCK_NB) == 0) {
            fd = std::move(*candidate);
            break;
        }
    }
    if (!fd) {
        LogNoModule(kLogFailure, "ReportToFile CreateFile Filed");
        return kEFail;
    }

    const std::string operationText = platform::utf16ToUtf8(operation);
    const std::string typeText = platform::utf16ToUtf8(type);
    Log(kLogStatistics, kModule, "Write log info for %s:%s to %s", operationText.c_str(),
        typeText.c_str(), path.c_str());

    const fs::path journal = path.string() + ".journal";
    if (!recoverJournal(fd.get(), journal)) {
        return kEFail;
    }

    const std::uint64_t size = fileSize(fd.get());
    auto tail = readTail(fd.get(), size, options_.key);
    if (!tail) {
        const std::string& why = tail.error().message;
        if (why == "ReadFile") {
            LogNoModule(kLogFailure, "ReportToFile ReadFile Filed");
        } else if (why == "CryptDecrypt_AesEcb") {
            LogNoModule(kLogFailure, "ReportToFile CryptDecrypt_AesEcb Filed");
        } else {
            LogNoModule(kLogFailure, "ReportToFile %s is not a report file: %s", path.c_str(),
                        why.c_str());
        }
        return kEFail;
    }

    const std::u16string line = formatReportLine(type, pairs, operation, options_.clock());
    Change change;
    change.oldSize = size;
    change.offset = tail->offset;
    change.anchor = std::move(tail->anchor);
    change.oldTail = std::move(tail->oldCipher);
    change.bytes = std::move(tail->keptPlain);
    for (char16_t unit : line) {
        change.bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        change.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    change.bytes.resize((change.bytes.size() + kBlock - 1) / kBlock * kBlock, 0);
    if (!CryptEncrypt_AesEcb(change.bytes.size(), options_.key.data(), change.bytes.data())) {
        LogNoModule(kLogFailure, "ReportToFile CryptEncrypt_AesEcb Failed");
        return kEFail;
    }

    if (!writeJournal(journal, change)) {
        LogNoModule(kLogFailure, "ReportToFile WriteFile Failed");
        return kEFail;
    }
    if (options_.afterJournalWritten) {
        options_.afterJournalWritten();
    }
    if (!applyChange(fd.get(), change)) {
        // Put the old bytes back; if even that fails the journal stays and the next record
        // finishes this one.
        if (undoChange(fd.get(), change)) {
            ::unlink(journal.c_str());
        }
        LogNoModule(kLogFailure, "ReportToFile WriteFile Failed");
        return kEFail;
    }
    ::unlink(journal.c_str());
    const std::string lineText =
        platform::utf16ToUtf8(std::u16string_view(line).substr(0, line.size() - 2));
    Log(kLogStatistics, kModule, "Write to log file: %s", lineText.c_str());
    return kSOk;
} catch (const std::bad_alloc&) {
    LogNoModule(kLogFailure, "ReportToFile new Failed");
    return kEFail;
} catch (const std::exception& e) {
    LogNoModule(kLogFailure, "ReportToFile failed: %s", e.what());
    return kEFail;
}

HResult CReportWork::CountUse(std::u16string_view item) {
    return ReportToFile(u"UseCnt", {{std::u16string(item), u"1"}}, kOperation, kFileName);
}

HResult CReportWork::RecordTextLength(std::u16string_view item, int length) {
    return ReportToFile(u"TextLen", {{std::u16string(item), ascii(std::to_string(length).c_str())}},
                        kOperation, kFileName);
}

HResult CReportWork::RecordLaunch() {
    return ReportToFile(u"Launch", {{u"#Cnt", u"1"}}, kOperation, kFileName);
}

HResult CReportWork::CountMobileIme(std::u16string_view item) {
    return ReportToFile(u"MobileIME", {{std::u16string(item), u"1"}}, kOperation, kFileName);
}

HResult CReportWork::RecordTimeout() {
    return ReportToFile(u"Timeout", {{u"#Cnt", u"1"}}, kOperation, kFileName);
}

} // namespace glyphor::stats
