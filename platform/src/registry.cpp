/*
 * Reads and edits a hive: a text file of bracketed key headers, each followed by name=value lines,
 * where key and value names match without regard to ASCII case. forEachLine splits the text into
 * classified Line views. locate finds a value's line and the point where a new value would go.
 * decodeValue and encodeValue turn the text after '=' into a RegistryValue and back. Each lookup
 * reads the whole file. write and remove go through rewrite, which checks the names and runs an
 * edit under the file's lock, so the locate deciding an edit sees the very text the edit replaces.
 */
#include "glyphor/platform/registry.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"

#include <cstdio>
#include <cstdlib>

namespace glyphor::platform {
namespace fs = std::filesystem;
namespace {

// Tags before the value text that select its type; text with none of them reads as plain text.
constexpr std::string_view kStringPrefix = "sz:";
constexpr std::string_view kExpandPrefix = "expand_sz:";
constexpr std::string_view kDwordPrefix = "dword:";

// Case folding is ASCII only: just 'A' to 'Z' are lowered, so bytes above 0x7F must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Only the left side is trimmed, so a value keeps its trailing blanks.
std::string_view trimLeft(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t");
    return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

// One line of a hive: a key header, a value, or anything else (kept byte for byte on rewrite).
// Views into the file's text, so a hive of many lines costs no more than its bytes.
struct Line {
    enum class Kind { Other, Key, Value } kind = Kind::Other;
    std::string_view text; // without the line break
    std::size_t begin = 0; // offset of the line in the file
    std::size_t end = 0;   // offset after its line break (or the end of the file)

    // For a header the brackets are dropped and blanks inside them trimmed, so '[ a ]' names key
    // 'a'; for other lines the name is the trimmed text before the first '='.
    std::string_view nameOrKey() const {
        if (kind == Kind::Key) {
            std::string_view t = trimBlanks(text);
            return trimBlanks(t.substr(1, t.size() - 2));
        }
        return trimBlanks(text.substr(0, text.find('=')));
    }
    std::string_view rawValue() const { return trimLeft(text.substr(text.find('=') + 1)); }
};

// Calls visit(line) for each line of CONTENT ("\n" or "\r\n" line breaks).
template <typename Visit> void forEachLine(std::string_view content, Visit&& visit) {
    std::size_t begin = 0;
    // Each pass covers one line through its '\n'; a last line without one ends at content.size().
    while (begin < content.size()) {
        std::size_t newline = content.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
        Line line;
        line.begin = begin;
        line.end = end;
        line.text =
            content.substr(begin, (newline == std::string_view::npos ? end : newline) - begin);
        // Dropping the '\r' lets CRLF files match names, while begin and end still span the whole
        // line break.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.remove_suffix(1);
        }
        std::string_view t = trimBlanks(line.text);
        // A header needs '[' first and ']' last after trimming; a line starting with ';' or '#' is
        // a comment even if it holds '='.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            line.kind = Line::Kind::Key;
        } else if (!t.empty() && t.front() != ';' && t.front() != '#' &&
                   line.text.find('=') != std::string_view::npos) {
            line.kind = Line::Kind::Value;
            // A line like '=x' has no name and stays Other, so it is kept on rewrite but never
            // found.
            if (line.nameOrKey().empty()) {
                line.kind = Line::Kind::Other;
            }
        }
        visit(line);
        begin = end;
    }
}

std::optional<RegistryValue> decodeValue(std::string_view raw) {
    RegistryValue value;
    // Dword digits are hexadecimal with surrounding blanks ignored; digits that do not parse make
    // the whole value unreadable rather than zero.
    if (raw.starts_with(kDwordPrefix)) {
        std::string_view digits = trimBlanks(raw.substr(kDwordPrefix.size()));
        value.type = RegistryType::Dword;
        const std::optional<std::uint32_t> dword = parseNumber<std::uint32_t>(digits, 16);
        if (!dword) {
            return std::nullopt;
        }
        value.dword = *dword;
        return value;
    }
    // Example: 'expand_sz:a b ' gives an ExpandString with text 'a b ', its trailing blank kept.
    if (raw.starts_with(kExpandPrefix)) {
        value.type = RegistryType::ExpandString;
        value.text = raw.substr(kExpandPrefix.size());
    } else if (raw.starts_with(kStringPrefix)) {
        value.text = raw.substr(kStringPrefix.size());
    } else {
        // Untagged text is kept whole, so 'x=hello' reads as text 'hello'.
        value.text = raw;
    }
    return value;
}

std::string encodeValue(const RegistryValue& value) {
    switch (value.type) {
    case RegistryType::Dword: {
        // Eight hex digits plus the terminating NUL; 255 is written as 'dword:000000ff'.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", value.dword);
        return std::string(kDwordPrefix) + digits;
    }
    case RegistryType::ExpandString:
        return std::string(kExpandPrefix) + value.text;
    case RegistryType::String:
        break;
    }
    return std::string(kStringPrefix) + value.text;
}

// The hive's text; an empty text for a missing file.
Result<std::string> readHive(const fs::path& file) {
    Result<std::string> read = readRegularFile(file, kMaxSettingsFileBytes);
    // Only a missing file counts as an empty hive; any other read failure is passed on.
    if (!read && read.error().kind == ErrorKind::NotFound) {
        return std::string();
    }
    return read;
}

// Where a value is in the text. The first value line with that name in the key's sections, and
// the offset after the last value of those sections (where a new value goes); npos for a
// missing key or value.
struct Location {
    bool keyFound = false;
    Line value;
    bool valueFound = false;
    std::size_t insertAt = std::string_view::npos;
};

// A key may have several sections. inKey follows every header, so the values of each matching
// section are searched, and insertAt moves past the last value seen in any of them; comments and
// blank lines after that value stay after a new one.
Location locate(std::string_view content, std::string_view key, std::string_view name) {
    Location where;
    bool inKey = false;
    forEachLine(content, [&](const Line& line) {
        if (line.kind == Line::Kind::Key) {
            inKey = equalsNoCase(line.nameOrKey(), key);
            // insertAt starts right after the first matching header, so a key with no values gets
            // its first value directly below it.
            if (inKey && !where.keyFound) {
                where.keyFound = true;
                where.insertAt = line.end;
            }
            return;
        }
        if (inKey && line.kind == Line::Kind::Value) {
            where.insertAt = line.end;
            // Only the first matching value line counts; later duplicates are neither read nor
            // rewritten.
            if (!where.valueFound && equalsNoCase(line.nameOrKey(), name)) {
                where.valueFound = true;
                where.value = line;
            }
        }
    });
    return where;
}

// The name must read back unchanged through forEachLine and nameOrKey. It ends at the first '='
// and is trimmed, and a line starting with '[', ';' or '#' could be taken for a header or a
// comment.
bool validName(std::string_view name) {
    return !name.empty() && name.find_first_of("=\r\n", 0) == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name == trimBlanks(name) &&
           name[0] != '[' && name[0] != ';' && name[0] != '#';
}

bool validText(std::string_view text) {
    return text.find_first_of("\r\n", 0) == std::string_view::npos &&
           text.find('\0') == std::string_view::npos;
}

// Runs EDIT on the hive's text under the hive's lock and replaces the file with the result when
// EDIT returns one.
template <typename Edit>
Result<void> rewrite(const fs::path& file, std::string_view key, std::string_view name,
                     IfMissing ifMissing, Edit&& edit) {
    // The key is written between brackets on a line of its own, so it may not be empty or hold
    // ']', a line break or NUL.
    if (key.empty() || !validText(key) || key.find(']') != std::string_view::npos) {
        return makeError(ErrorKind::Invalid, "invalid registry key name");
    }
    if (!validName(name)) {
        return makeError(ErrorKind::Invalid, "invalid registry value name");
    }
    // Only writes create the hive's folder; remove passes LeaveAlone.
    if (ifMissing == IfMissing::Create) {
        if (auto made = createFolders(file.parent_path()); !made) {
            return made;
        }
    }
    LockedEditOptions options;
    options.newFileMode = 0644;
    options.ifMissing = ifMissing;
    // edit's optional text is wrapped as a successful Result; an empty optional means there is no
    // new text.
    return editFileUnderLock(file, options, [&](std::string_view content) {
        return Result<std::optional<std::string>>(edit(content));
    });
}

// A line ending the text, for appending after it.
std::string_view separatorAfter(std::string_view text) {
    // Example: 'a=sz:1' gives '\n', so what follows starts on its own line; empty text, or text
    // ending in '\n', needs nothing.
    return text.empty() || text.back() == '\n' ? std::string_view() : std::string_view("\n");
}

} // namespace

fs::path registryHivePath(RegistryRoot root) {
    // A non-empty kRegistryRootVariable moves both hives under it, as machine/registry.ini and
    // user/registry.ini; an empty one is ignored.
    const char* moved = std::getenv(kRegistryRootVariable);
    if (moved != nullptr && moved[0] != '\0') {
        return fs::path(moved) / (root == RegistryRoot::Machine ? "machine" : "user") /
               "registry.ini";
    }
    if (root == RegistryRoot::Machine) {
        return "/etc/zenku/registry.ini";
    }
    fs::path config = userConfigHome();
    // An empty path comes back when no user configuration folder is known.
    return config.empty() ? fs::path() : config / "zenku" / "registry.ini";
}

// A missing file, a missing value and an unparsable dword all give an empty optional; only read
// failures come back as errors.
Result<std::optional<RegistryValue>> RegistryHive::lookup(std::string_view key,
                                                          std::string_view name) const {
    auto content = readHive(file_);
    if (!content) {
        return content.error();
    }
    Location where = locate(*content, key, name);
    if (!where.valueFound) {
        return std::optional<RegistryValue>();
    }
    return decodeValue(where.value.rawValue());
}

std::optional<RegistryValue> RegistryHive::read(std::string_view key, std::string_view name) const {
    auto found = lookup(key, name);
    // Errors and absent values both become an empty optional; callers that must tell them apart
    // use lookup.
    return found ? *found : std::optional<RegistryValue>();
}

Result<void> RegistryHive::write(std::string_view key, std::string_view name,
                                 const RegistryValue& value) {
    // Dword values ignore their text; other text with a line break or NUL would split or cut the
    // value's line.
    if (value.type != RegistryType::Dword && !validText(value.text)) {
        return makeError(ErrorKind::Invalid, "registry value text holds a line break or NUL");
    }
    // The line uses the caller's spelling of the name, even where the file's differed in case.
    const std::string line = std::string(name) + "=" + encodeValue(value);
    return rewrite(file_, key, name, IfMissing::Create,
                   [&](std::string_view content) -> std::optional<std::string> {
                       // locate runs on the text read under the lock, not on an earlier read, so
                       // edits made meanwhile are not overwritten.
                       Location where = locate(content, key, name);
                       std::string out;
                       out.reserve(content.size() + line.size() + key.size() + 8);
                       // Three cases: replace the found value in place, insert after the key's
                       // last value, or append a new section.
                       if (where.valueFound) {
                           // Only the value's text changes; its line break stays as it was.
                           const std::size_t textEnd = where.value.begin + where.value.text.size();
                           out.append(content.substr(0, where.value.begin));
                           out.append(line);
                           out.append(content.substr(textEnd));
                       } else if (where.keyFound) {
                           const std::string_view before = content.substr(0, where.insertAt);
                           out.append(before);
                           // insertAt can be the file's end when the last value had no line break,
                           // as in '[k]\nv=sz:1'; the separator keeps the new line from joining
                           // it.
                           out.append(separatorAfter(before));
                           out.append(line);
                           out.push_back('\n');
                           out.append(content.substr(where.insertAt));
                       } else {
                           out.append(content);
                           out.append(separatorAfter(content));
                           out.push_back('[');
                           out.append(key);
                           out.append("]\n");
                           out.append(line);
                           out.push_back('\n');
                       }
                       return out;
                   });
}

Result<void> RegistryHive::remove(std::string_view key, std::string_view name) {
    return rewrite(file_, key, name, IfMissing::LeaveAlone,
                   [&](std::string_view content) -> std::optional<std::string> {
                       Location where = locate(content, key, name);
                       // Nothing to remove, so no new text is returned.
                       if (!where.valueFound) {
                           return std::nullopt;
                       }
                       // The line goes with its line break, from begin to end; a header left with
                       // no values stays.
                       std::string out(content.substr(0, where.value.begin));
                       out.append(content.substr(where.value.end));
                       return out;
                   });
}

} // namespace glyphor::platform
