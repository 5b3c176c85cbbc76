#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glyphor::zcsd::detail {

// How a GET answers its Range header against an object of SIZE bytes. One range of the forms
// "bytes=A-B", "bytes=A-" and "bytes=-N" is served as 206; one that starts past the end (or a
// suffix of 0 bytes) is 416; anything else (no header, several ranges, a header that does not
// parse) gets the whole object, as a server may always answer.
struct RangeAnswer {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0; // Part only
};
RangeAnswer resolveRange(std::string_view header, std::uint64_t size);

// "2026-12-13T10:00:00Z": the time stamp of a log line.
std::string logTime(std::chrono::system_clock::time_point when);

// "Sun, 06 Nov 1994 08:49:37 GMT", in English whatever the locale.
std::string httpDate(std::chrono::system_clock::time_point when);

// "text/html; charset=utf-8" for pages (".html", ".htm"), "text/plain; charset=utf-8" for
// ".txt", "application/octet-stream" for anything else.
std::string_view contentTypeFor(std::string_view object);

// NAME fit for one field of a log line: printable ASCII stays, anything else (blanks, control
// bytes, '%', non-ASCII) becomes %XX; "-" when empty.
std::string logField(std::string_view name);

} // namespace glyphor::zcsd::detail
