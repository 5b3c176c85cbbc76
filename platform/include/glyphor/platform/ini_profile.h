#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Reading and writing Windows-style ini ("private profile") files with the semantics the input
// method's Windows code relies on, so that files it wrote read the same here and files written
// here read the same there.
//
// File format. A file that starts with the byte-order mark FF FE is UTF-16LE (FE FF: UTF-16BE,
// EF BB BF: UTF-8); a file without a mark is in the locale's charset (LC_CTYPE). Lines end in
// CR LF or LF. A line "[name]" opens a section (text after the "]" is ignored; a "[" line without
// "]" still opens a section named by the rest of the line, so that what follows it never counts
// as part of the section before). Inside a section, "name=value" is an entry; a line starting
// with ";" is a comment; a line without "=" is kept but is no entry. Names and values are taken
// without the blanks (space, TAB) around them. Lines before the first section belong to none.
//
// Matching. Section and key names are compared without regard to ASCII case. A section that
// appears more than once reads as one section with the lines of all its copies, in file order;
// when a key appears more than once, its first occurrence is the one read and written.
//
// Reads never block and never fail: a file that is missing, unreadable, not a regular file or
// larger than kMaxSettingsFileBytes reads as missing. Writes take an exclusive advisory lock on
// profileLockPath(file) for the whole read-modify-write, so writers in several processes (and
// threads) lose no update; the file itself is then replaced atomically (temporary file in the
// same folder, fsync, rename), so readers need no lock and never see half a file. Every line a
// write does not change keeps its bytes. A new (or empty) file is written as UTF-16LE with the
// byte-order mark and CR LF line ends; an existing file keeps its encoding and line ends. All
// functions are safe to call from any thread.
namespace glyphor::platform {

// The buffer size (in UTF-16 code units, terminator included) the input method reads one value
// into: longer values come back cut to 1023 units.
inline constexpr std::size_t kProfileStringChars = 1024;

// Copies the value of KEY in SECTION into BUFFER, NUL-terminated, with one pair of enclosing
// quotes (" or ') removed; DEFAULT_VALUE, without its trailing blanks, when the file, the section
// or the key is missing. A value that does not fit is cut to buffer.size() - 1 code units.
// Returns the number of code units copied, terminator not counted (0 for an empty buffer).
std::size_t getProfileString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue, std::span<char16_t> buffer,
                             const std::filesystem::path& file);

// The same, returned as a string: what a buffer of BUFFER_CHARS code units would hold.
std::u16string getProfileString(std::u16string_view section, std::u16string_view key,
                                std::u16string_view defaultValue, const std::filesystem::path& file,
                                std::size_t bufferChars = kProfileStringChars);

// Copies the entries of SECTION into BUFFER as "name=value" texts (a line without "=" gives its
// name alone; values as written, quotes kept), each followed by a NUL, the whole followed by one
// more NUL. Comments and blank lines are left out, and so is every repeat of a name. Returns the
// number of code units copied, the final NUL not counted; 0 for a missing file or section, an
// empty section or a buffer of fewer than 2 units. When the entries do not fit, the last one is
// cut, two NULs end the buffer and the result is buffer.size() - 2.
std::size_t getProfileSection(std::u16string_view section, std::span<char16_t> buffer,
                              const std::filesystem::path& file);

// The leading decimal number of the value (blanks, then an optional sign, then digits; what
// follows is ignored; no digits give 0; a number beyond 32 bits wraps, as on Windows).
// DEFAULT_VALUE when the key is missing or its value is empty.
int getProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                  const std::filesystem::path& file);

// Writes fail with an error that names the file, of kind Invalid for a name or value the format
// cannot hold, Unencodable for a text the file's charset cannot hold, and the kinds of
// editFileUnderLock (file_io.h) for a file that cannot be locked, read or replaced.
// Sets KEY in SECTION to VALUE, creating the file (but not its folder), the section and the key
// as needed: an existing entry is rewritten in place as "name=value", a new key goes after the
// last non-blank line of the section's first copy, a new section at the end of the file. Section
// names must be non-empty, without "]", line breaks, NUL or enclosing blanks; key names non-empty,
// without "=", line breaks, NUL or enclosing blanks, and not starting with "[" or ";"; values
// without line breaks or NUL. Nothing is written when the file would not change.
[[nodiscard]] Result<void> writeProfileString(std::u16string_view section, std::u16string_view key,
                                              std::u16string_view value,
                                              const std::filesystem::path& file);

// Removes every line of KEY in SECTION (every copy of the section). A missing file, section or
// key is success and leaves the file untouched.
[[nodiscard]] Result<void> deleteProfileKey(std::u16string_view section, std::u16string_view key,
                                            const std::filesystem::path& file);

// Removes every copy of SECTION with all its lines. A missing file or section is success.
[[nodiscard]] Result<void> deleteProfileSection(std::u16string_view section,
                                                const std::filesystem::path& file);

// The lock file writers of FILE hold (editLockPath): FILE's name plus ".lock", beside the file
// that symbolic links at FILE end in. It is never replaced or removed, unlike FILE, which every
// write replaces.
std::filesystem::path profileLockPath(const std::filesystem::path& file);

} // namespace glyphor::platform
