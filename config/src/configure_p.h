#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glyphor::config::detail {

// "/Common..." (first seven characters, case-sensitive) lives in "common.ini".
bool isCommonKey(std::u16string_view key);
// Begins with "/" and has at least two characters.
bool isValidKey(std::u16string_view key);

// "@", "\", TAB, LF, CR become "\@", "\\", "\t", "\n", "\r".
std::u16string escapeValue(std::u16string_view text);

struct StoredValue {
    std::u16string value;
    std::vector<std::u16string> attributes; // the texts after the value, each after an "@"
};
// One leading "@" is skipped; the value ends at the first "@" that is not escaped; a backslash
// before any other character gives that character, a backslash at the end ends the value.
StoredValue parseStoredValue(std::u16string_view stored);

// The stored form of a common key: the escaped text, between "@" marks when it has blanks at an
// end or enclosing quotes, which the ini reader would otherwise take off.
std::u16string storedCommonValue(std::u16string_view text);

// The stored form of a user key: "@" + escaped text + "@" + each attribute after an "@".
std::u16string storedUserValue(std::u16string_view text,
                               const std::vector<std::u16string>& attributes);

// The leading decimal number (white space and a sign allowed before the digits, the rest
// ignored, saturating at the int range); 0 counts only for the text "0" exactly.
std::optional<int> parseConfigInt(std::u16string_view text);
// The leading number as for parseConfigInt, without the rule for 0.
int leadingInt(std::u16string_view text);
// "true" / "false" in any case.
std::optional<bool> parseConfigBool(std::u16string_view text);
std::u16string decimalText(long long value);

// The account keys the user file's folder is chosen by.
struct AccountKeys {
    std::u16string activedAccount; // "/Common/activedAccount"
    std::u16string records;        // "/Common/Records"
    std::u16string loginBy;        // "/Common/loginby"
    std::u16string userId;         // "/Common/userid"
};
// The folder name under "Account" (empty when none, which means ".common").
std::u16string matchAccountFolder(const AccountKeys& keys);
// A name that is one plain folder: no "/" or NUL, not "." or "..". Anything else could reach
// outside the "Account" folder.
bool isPlainFolderName(std::u16string_view name);

// Keys whose values must not reach the log (the proxy password among them).
bool isSecretKey(std::u16string_view key);
// The value as a log line may show it: "<hidden>" for secret keys.
std::string loggableValue(std::u16string_view key, std::u16string_view value);

} // namespace glyphor::config::detail
