#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glyphor::zcsd::detail {

// How a GET answers its Range header against an object of SIZE bytes. One range of the forms
// "bytes=A-B", "bytes=A-" and "bytes=-N" is served as 206; one whose first byte lies past the
// end (or a suffix of 0 bytes) is 416; anything else (no header, another unit, several ranges,
// a last byte before the first, a header that does not parse) is ignored: the whole object, as
// HTTP asks of a range a server does not take.
struct RangeAnswer {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0; // Part only
};
RangeAnswer resolveRange(std::string_view header, std::uint64_t size);

// "2026-12-13T10:00:00Z": the time stamp of a log line.
std::string logTime(std::chrono::system_clock::time_point when);

// "Sun, 06 Nov 1994 08:49:37 GMT": English names whatever the process's locale (formatted in
// the C locale).
std::string httpDate(std::chrono::system_clock::time_point when);

// "text/html; charset=utf-8" for pages (".html", ".htm"), "text/plain; charset=utf-8" for
// ".txt", "application/octet-stream" for anything else.
std::string_view contentTypeFor(std::string_view object);

// NAME fit for one field of a log line: printable ASCII stays, anything else (blanks, control
// bytes, '%', non-ASCII) becomes %XX; "-" when empty.
std::string logField(std::string_view name);

} // namespace glyphor::zcsd::detail
