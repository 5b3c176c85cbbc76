/*
 * Turns a local time into the fixed-width names that share pages and saved symbols carry, and
 * builds a share page from a template and a text. ReadPageHead loads the template, and PageHead
 * keeps it up to its last '>'. BuildSharePage then appends the HTML-escaped text and kPageClosing.
 * AddSeconds moves a stamp forward on the calendar, and IsShareObjectName recognises the names
 * that ShareObjectName makes.
 */
#include "glyphor/share/share_page.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

#include <cstdio>
#include <ctime>

namespace glyphor::share {
namespace {

constexpr std::string_view kObjectPrefix = "Zenku_obj_";
constexpr std::string_view kObjectSuffix = ".html";
// Four year digits and five two-digit fields, as ShareObjectName writes them.
constexpr std::size_t kStampDigits = 14;

} // namespace

// Breaks the instant into the local zone's calendar fields, undoing struct tm's years-since-1900
// and zero-based month.
LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
}

LocalTime AddSeconds(const LocalTime& t, int seconds) {
    std::tm fields{};
    fields.tm_year = t.year - 1900;
    fields.tm_mon = t.month - 1;
    fields.tm_mday = t.day;
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    // The seconds may pass 59 here and timegm carries them, so 2014-12-31 23:59:59 plus 1 gives
    // 2015-01-01 00:00:00.
    fields.tm_sec = t.second + seconds;
    // Calendar arithmetic only, so the zone-free conversion normalises the fields.
    const std::time_t flat = ::timegm(&fields);
    std::tm out{};
    ::gmtime_r(&flat, &out);
    return {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec};
}

// Every field is zero-padded to its width, so for years 0 to 9999 the names sort as strings in
// time order; 2015-01-01 00:00:00 gives the digits 20150101000000.
std::string ShareObjectName(const LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "Zenku_obj_%04d%02d%02d%02d%02d%02d.html", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    return name;
}

std::string SavedSymbolName(const LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "Zenku_Glyphkit_%04d%02d%02d%02d%02d%02d", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    return name;
}

bool IsShareObjectName(std::string_view name) {
    // The exact length (prefix, 14 digits, suffix) is checked first, so extra characters between a
    // matching prefix and suffix still fail.
    if (name.size() != kObjectPrefix.size() + kStampDigits + kObjectSuffix.size() ||
        !name.starts_with(kObjectPrefix) || !name.ends_with(kObjectSuffix)) {
        return false;
    }
    // Only ASCII digits pass; the ranges of the date and time fields are not checked.
    for (char c : name.substr(kObjectPrefix.size(), kStampDigits)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Escapes byte by byte after converting to UTF-8; every byte of a multibyte sequence is 0x80 or
// above, so none matches the five ASCII cases and all pass through unchanged.
std::string EscapeHtml(std::u16string_view text) {
    const std::string utf8 = platform::utf16ToUtf8(text);
    std::string out;
    // Leaves room for an eighth more so a few escapes need no regrowth; a<b becomes a&lt;b.
    out.reserve(utf8.size() + utf8.size() / 8);
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

Result<std::string> PageHead(std::string_view templateBytes) {
    // Everything after the last '>' is dropped, so a template ending in "<pre>" and a line feed
    // yields a head ending at "<pre>".
    const std::size_t last = templateBytes.rfind('>');
    if (last == std::string_view::npos) {
        return makeError("the page template has no \">\" to put the text after");
    }
    return std::string(templateBytes.substr(0, last + 1));
}

// Read errors pass through unchanged, while a template without '>' gets the file's path in front
// of PageHead's message.
Result<std::string> ReadPageHead(const std::filesystem::path& templateFile) {
    const Result<std::string> content =
        platform::readRegularFile(templateFile, platform::kMaxResourceFileBytes);
    if (!content) {
        return content.error();
    }
    Result<std::string> head = PageHead(*content);
    if (!head) {
        return makeError(templateFile.string() + ": " + head.error().message);
    }
    return head;
}

std::string BuildSharePage(std::string_view head, std::u16string_view text) {
    std::string page(head);
    // An HTML parser drops a line feed that comes right after a pre start tag; one of our own goes
    // first, so a text beginning with an empty line keeps it.
    if (text.starts_with(u'\n')) {
        page += '\n';
    }
    page += EscapeHtml(text);
    // kPageClosing follows the escaped text with nothing between them.
    page += kPageClosing;
    return page;
}

} // namespace glyphor::share
