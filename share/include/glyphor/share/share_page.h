#pragma once

#include "glyphor/base/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

// The web page a long text is shared as: the head of the skin's page template, the text, and the
// fixed closing tags. The page is UTF-8.
namespace glyphor::share {

inline constexpr std::string_view kPageTemplateFile = "htmlcode.xml";
// Closes the pre element the template leaves open, and the three div elements around it.
inline constexpr std::string_view kPageClosing = "</pre></div></div></div></body></html>";

// A wall-clock reading in the local zone, as names and dates are made of.
struct LocalTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};
[[nodiscard]] LocalTime ToLocalTime(std::chrono::system_clock::time_point when);
// The calendar time that many seconds later (no zone rules applied).
[[nodiscard]] LocalTime AddSeconds(const LocalTime& time, int seconds);

// "Zenku_obj_YYYYMMDDhhmmss.html": the object a page is stored as.
[[nodiscard]] std::string ShareObjectName(const LocalTime& time);
// "Zenku_Glyphkit_YYYYMMDDhhmmss": the name offered for a saved symbol picture.
[[nodiscard]] std::string SavedSymbolName(const LocalTime& time);
// Whether name has that shape; only such names are ever deleted on the journal's word.
[[nodiscard]] bool IsShareObjectName(std::string_view name);

// The text as UTF-8 with "&", "<", ">", '"' and "'" written as character references, so the page
// shows exactly the characters typed and no text can add markup. A lone surrogate becomes U+FFFD.
[[nodiscard]] std::string EscapeHtml(std::u16string_view text);

// The template's bytes up to and including its last ">", where the text goes; an error when it
// has none.
[[nodiscard]] Result<std::string> PageHead(std::string_view templateBytes);
// PageHead of the template file; an error naming the file when it is missing or unreadable.
[[nodiscard]] Result<std::string> ReadPageHead(const std::filesystem::path& templateFile);

// head + the escaped text + kPageClosing.
[[nodiscard]] std::string BuildSharePage(std::string_view head, std::u16string_view text);

} // namespace glyphor::share
