/*
 * Reads and edits INI-style settings files while keeping every untouched line byte for byte. A
 * file is parsed into a Document: the byte order mark picks the encoding, the body is cut into
 * lines that hold byte offsets and decoded UTF-16 text, and each line is classified as section,
 * entry, comment, blank or other. Readers load a fresh Document on each call and search it.
 * Writers go through modify, which parses the current bytes under the file's lock, lets a callback
 * replace, insert or drop Line records, and rebuilds the file from the mark plus each line's
 * bytes. Lines a write makes carry their own bytes and are not classified again, so each edit
 * works on one freshly parsed Document.
 */
#include "glyphor/platform/ini_profile.h"

#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace glyphor::platform {
namespace fs = std::filesystem;
namespace {

// Set by parse from the byte order mark. Locale is a non-empty file with no mark and is converted
// with the local charset; an empty file starts as Utf16Le.
enum class Encoding { Utf16Le, Utf16Be, Utf8, Locale };

constexpr std::string_view kMarkUtf16Le = "\xFF\xFE";
constexpr std::string_view kMarkUtf16Be = "\xFE\xFF";
constexpr std::string_view kMarkUtf8 = "\xEF\xBB\xBF";

// Settings files hold the user's proxy credentials among other things.
constexpr mode_t kNewFileMode = 0600;
// Lock files hold nothing; readable by all so that any reader of the folder may take part.
constexpr mode_t kLockFileMode = 0644;

// Only space and tab count as blanks for trimming; other whitespace stays in names and values.
bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && isBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds only ASCII letters, so section and key names match without regard to case for A to Z,
// while every other character must match exactly.
char16_t foldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool sameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return foldAscii(x) == foldAscii(y); });
}

// Gives the key getProfileSection uses to skip later duplicates; it treats as equal exactly what
// sameName does.
std::u16string foldedName(std::u16string_view name) {
    std::u16string out(name);
    std::transform(out.begin(), out.end(), out.begin(), foldAscii);
    return out;
}

enum class Kind { Other, Blank, Comment, Section, Entry };

// Offsets rather than views, so that lines may move while a write edits the list.
struct Span {
    std::size_t at = 0;
    std::size_t length = 0;
};

struct Line {
    Span bytes;                   // in Document::body: the line with its end
    std::size_t contentBytes = 0; // of those, the line without its end
    // A line a write made or changed: its bytes, line end included, instead of `bytes`.
    std::optional<std::string> own;
    Span text; // in Document::text, line end excluded
    Kind kind = Kind::Other;
    // Section: its name; Entry: the name, and the value (trimmed) when there is an "=".
    Span name;
    Span value;
    bool hasValue = false;
    // Index of the section line this line belongs to; npos before the first section.
    std::size_t section = std::string::npos;
};

struct Document {
    Encoding encoding = Encoding::Utf16Le;
    std::string mark;
    std::string body; // the file after its mark
    std::u16string text;
    std::vector<Line> lines;
    bool empty = true; // no bytes at all: a write may choose the encoding

    // Spans are offsets into text, so views stay valid only while text is unchanged; a write
    // changes lines, never text.
    std::u16string_view view(Span span) const {
        return std::u16string_view(text).substr(span.at, span.length);
    }
    std::u16string_view name(const Line& line) const { return view(line.name); }
    std::u16string_view value(const Line& line) const { return view(line.value); }
    // Reads from body, so it gives the end the line had in the file even after own replaces its
    // bytes; e.g. a UTF-16 line ending in CR LF yields four bytes.
    std::string_view lineEnd(const Line& line) const {
        return std::string_view(body).substr(line.bytes.at + line.contentBytes,
                                             line.bytes.length - line.contentBytes);
    }
    // The bytes a rebuilt file holds for this line: the write's own bytes when set, else the
    // original slice of body, line end included.
    std::string_view bytesOf(const Line& line) const {
        return line.own ? std::string_view(*line.own)
                        : std::string_view(body).substr(line.bytes.at, line.bytes.length);
    }
};

// Bytes per code unit; parse trims the body to a multiple of this.
std::size_t unitBytes(Encoding encoding) {
    return encoding == Encoding::Utf16Le || encoding == Encoding::Utf16Be ? 2 : 1;
}

// Needs i + 1 inside bytes; callers pass even offsets into a body of even length.
char16_t unitAt(std::string_view bytes, std::size_t i, Encoding encoding) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    return encoding == Encoding::Utf16Le ? static_cast<char16_t>(lo | (hi << 8))
                                         : static_cast<char16_t>((lo << 8) | hi);
}

// Bytes for TEXT in the file's encoding; nullopt when the charset cannot hold it.
std::optional<std::string> encode(std::u16string_view text, Encoding encoding) {
    // UTF-16 is encoded unit by unit, so any sequence fits, lone surrogates included.
    switch (encoding) {
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
        std::string bytes;
        bytes.reserve(text.size() * 2);
        for (char16_t unit : text) {
            const auto lo = static_cast<char>(unit & 0xFF);
            const auto hi = static_cast<char>(unit >> 8);
            bytes += encoding == Encoding::Utf16Le ? lo : hi;
            bytes += encoding == Encoding::Utf16Le ? hi : lo;
        }
        return bytes;
    }
    case Encoding::Utf8:
    case Encoding::Locale:
        break;
    }
    std::string bytes = encoding == Encoding::Utf8 ? utf16ToUtf8(text) : utf16ToLocal(text);
    // The converters put a replacement where a character does not fit; refuse rather than store
    // a different text.
    const std::u16string back =
        encoding == Encoding::Utf8 ? utf8ToUtf16(bytes) : localToUtf16(bytes);
    // E.g. a character outside the local charset comes back as a replacement, the round trip
    // differs, and the caller reports Unencodable.
    if (back != text) {
        return std::nullopt;
    }
    return bytes;
}

// PART must be a view into doc.text, as trim and substr of view() give, because the offset is
// taken from its data pointer.
Span spanOf(const Document& doc, std::u16string_view part) {
    return Span{static_cast<std::size_t>(part.data() - doc.text.data()), part.size()};
}

// Sets kind, name, value and owning section for one line. CURRENTSECTION carries the index of the
// latest header from line to line, so lines must be classified in order. E.g. "  Key = Val " after
// a header becomes an Entry named Key with value Val.
void classify(Document& doc, std::size_t index, std::size_t& currentSection) {
    Line& line = doc.lines[index];
    const std::u16string_view text = trim(doc.view(line.text));
    line.section = currentSection;
    if (text.empty()) {
        line.kind = Kind::Blank;
        return;
    }
    // The name runs to the first ']' or to the line's end and is trimmed, so "[ Net ]x" names Net.
    // A header belongs to itself, so deleting a section drops the header too.
    if (text.front() == u'[') {
        std::u16string_view name = text.substr(1);
        name = name.substr(0, name.find(u']'));
        line.kind = Kind::Section;
        line.name = spanOf(doc, trim(name));
        line.section = index;
        currentSection = index;
        return;
    }
    // Any non-blank line before the first header, comments included, is Other and is never matched
    // or dropped.
    if (currentSection == std::string::npos) {
        line.kind = Kind::Other;
        return;
    }
    if (text.front() == u';') {
        line.kind = Kind::Comment;
        return;
    }
    // A line with no '=' is still an Entry, named by the whole trimmed line. It has no value, so
    // findEntry skips it while getProfileSection and deleteProfileKey do not.
    line.kind = Kind::Entry;
    const std::size_t equals = text.find(u'=');
    line.name = spanOf(doc, trim(text.substr(0, equals)));
    if (equals != std::u16string_view::npos) {
        line.hasValue = true;
        line.value = spanOf(doc, trim(text.substr(equals + 1)));
    }
}

// The first LF unit at or after FROM; npos when none. memchr finds the candidate bytes far
// faster than a loop over the units does.
std::size_t findNewline(std::u16string_view text, std::size_t from) {
    // Works on the units in native byte order, as splitUtf16 stored them. A hit may be the other
    // byte of a unit: U+010A in little-endian memory is the bytes 0A 01. So the unit that holds
    // the byte is checked, and the search resumes one byte later.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size() * 2;
    for (std::size_t at = from * 2; at < size;) {
        const void* hit = std::memchr(bytes + at, '\n', size - at);
        if (hit == nullptr) {
            break;
        }
        const auto offset =
            static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - bytes);
        if (text[offset / 2] == u'\n') {
            return offset / 2;
        }
        at = offset + 1;
    }
    return std::u16string_view::npos;
}

// UTF-16 decodes by hand and whole: every code unit survives, even a lone surrogate, so an
// unchanged line keeps its bytes, and one unit of text stands for two bytes of body.
void splitUtf16(Document& doc) {
    const std::string_view body = doc.body;
    // Bytes 2i and 2i+1 of body become unit i, which is why the byte spans below are twice the
    // unit spans.
    doc.text.resize(body.size() / 2);
    const Encoding native =
        std::endian::native == std::endian::little ? Encoding::Utf16Le : Encoding::Utf16Be;
    // In native order the bytes already are the units and are copied in one go.
    if (doc.encoding == native) {
        std::memcpy(doc.text.data(), body.data(), doc.text.size() * 2);
    } else {
        for (std::size_t i = 0; i < doc.text.size(); ++i) {
            doc.text[i] = unitAt(body, 2 * i, doc.encoding);
        }
    }
    const std::u16string_view text = doc.text;
    doc.lines.reserve(text.size() / 32 + 1);
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t newline = findNewline(text, begin);
        const std::size_t next = newline == std::u16string_view::npos ? text.size() : newline + 1;
        std::size_t end = newline == std::u16string_view::npos ? text.size() : newline;
        // Only a CR right before an LF belongs to the line end; a final line without LF keeps any
        // trailing CR in its content.
        if (end > begin && newline != std::u16string_view::npos && text[end - 1] == u'\r') {
            --end;
        }
        Line line;
        line.text = Span{begin, end - begin};
        line.bytes = Span{2 * begin, 2 * (next - begin)};
        line.contentBytes = 2 * (end - begin);
        doc.lines.push_back(std::move(line));
        begin = next;
    }
}

// Single-byte line ends: lines are cut in the bytes, then each is decoded.
void splitNarrow(Document& doc) {
    const std::string_view body = doc.body;
    std::size_t begin = 0;
    while (begin < body.size()) {
        // Cutting at byte 0x0A before decoding keeps each line's byte span exact for rewriting.
        // Each line's text is appended to doc.text, so text offsets count units, not bytes.
        const std::size_t newline = body.find('\n', begin);
        const std::size_t next = newline == std::string_view::npos ? body.size() : newline + 1;
        std::size_t end = newline == std::string_view::npos ? body.size() : newline;
        if (end > begin && newline != std::string_view::npos && body[end - 1] == '\r') {
            --end;
        }
        const std::string_view content = body.substr(begin, end - begin);
        Line line;
        line.text.at = doc.text.size();
        doc.text += doc.encoding == Encoding::Utf8 ? utf8ToUtf16(content) : localToUtf16(content);
        line.text.length = doc.text.size() - line.text.at;
        line.bytes = Span{begin, next - begin};
        line.contentBytes = end - begin;
        doc.lines.push_back(std::move(line));
        begin = next;
    }
}

// The marks are tested on the raw bytes before the mark is removed; body, text and lines are then
// built from what follows it.
Document parse(std::string bytes) {
    Document doc;
    doc.empty = bytes.empty();
    const std::string_view all = bytes;
    if (all.starts_with(kMarkUtf16Le)) {
        doc.encoding = Encoding::Utf16Le;
        doc.mark = kMarkUtf16Le;
    } else if (all.starts_with(kMarkUtf16Be)) {
        doc.encoding = Encoding::Utf16Be;
        doc.mark = kMarkUtf16Be;
    } else if (all.starts_with(kMarkUtf8)) {
        doc.encoding = Encoding::Utf8;
        doc.mark = kMarkUtf8;
    } else {
        // An empty file gets Utf16Le so that a first write makes a UTF-16 LE file; any other
        // unmarked file is read in the local charset.
        doc.encoding = bytes.empty() ? Encoding::Utf16Le : Encoding::Locale;
    }
    bytes.erase(0, doc.mark.size());
    // A UTF-16 file of odd length ends in half a code unit, which holds no character: it is
    // dropped (and so is not written back).
    bytes.resize(bytes.size() - bytes.size() % unitBytes(doc.encoding));
    doc.body = std::move(bytes);
    if (unitBytes(doc.encoding) == 2) {
        splitUtf16(doc);
    } else {
        splitNarrow(doc);
    }
    std::size_t currentSection = std::string::npos;
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        classify(doc, i, currentSection);
    }
    return doc;
}

// A failed read, as readRegularFile reports it, gives an empty Document, so every lookup falls
// back to its default.
Document load(const fs::path& file) {
    Result<std::string> content = readRegularFile(file, kMaxSettingsFileBytes);
    if (!content) {
        return Document{};
    }
    return parse(std::move(content).value());
}

// Matches by the name of the owning header, so every copy of a repeated section counts as the same
// section.
bool inSection(const Document& doc, const Line& line, std::u16string_view section) {
    return line.section != std::string::npos &&
           sameName(doc.name(doc.lines[line.section]), section);
}

// The first entry with a value named KEY in SECTION; nullptr when there is none.
const Line* findEntry(const Document& doc, std::u16string_view section, std::u16string_view key) {
    // Empty names never match, not even a header written as [].
    if (section.empty() || key.empty()) {
        return nullptr;
    }
    for (const Line& line : doc.lines) {
        if (line.kind == Kind::Entry && line.hasValue && sameName(doc.name(line), key) &&
            inSection(doc, line, section)) {
            return &line;
        }
    }
    return nullptr;
}

// Copies at most size - 1 units and ends them with a NUL; e.g. "hello" into 4 units stores "hel"
// and returns 3. An empty buffer gets nothing and 0 is returned.
std::size_t copyCut(std::u16string_view text, std::span<char16_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    const std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::copy_n(text.begin(), n, buffer.begin());
    buffer[n] = u'\0';
    return n;
}

std::u16string_view withoutQuotes(std::u16string_view value) {
    // Strips one matching pair of double or single quotes only; a mismatched pair or a lone quote
    // stays as it is.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == u'"' || value.front() == u'\'')) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// What the value of KEY reads as: without enclosing quotes; DEFAULT_VALUE without its trailing
// blanks when missing.
std::u16string_view lookupString(const Document& doc, std::u16string_view section,
                                 std::u16string_view key, std::u16string_view defaultValue) {
    if (const Line* entry = findEntry(doc, section, key)) {
        return withoutQuotes(doc.value(*entry));
    }
    // The default is cut at its first NUL and loses trailing spaces and tabs, but keeps leading
    // ones; e.g. abc followed by a space, a NUL and x reads as abc.
    defaultValue = defaultValue.substr(0, defaultValue.find(u'\0'));
    while (!defaultValue.empty() && isBlank(defaultValue.back())) {
        defaultValue.remove_suffix(1);
    }
    return defaultValue;
}

Error failure(ErrorKind kind, std::string reason) {
    return makeError(kind, std::move(reason));
}

bool hasLineBreakOrNul(std::u16string_view text) {
    // The set is built with an explicit length of three so that NUL is part of it; a view of the
    // bare literal would stop at the NUL.
    return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}

// Rules out names that would not read back as the same header: classify trims surrounding blanks,
// and a ']' would end the name early.
bool validSectionName(std::u16string_view name) {
    return !name.empty() && trim(name) == name && !hasLineBreakOrNul(name) &&
           name.find(u']') == std::u16string_view::npos;
}

// A key holding '=' would split differently on reading, and one starting with '[' or ';' would
// read back as a header or a comment.
bool validKeyName(std::u16string_view name) {
    return !name.empty() && trim(name) == name && !hasLineBreakOrNul(name) &&
           name.find(u'=') == std::u16string_view::npos && name.front() != u'[' &&
           name.front() != u';';
}

// The callback's working copy: the parsed file, and whether the callback altered any line; when
// nothing is altered, no bytes are returned.
struct Edit {
    Document doc;
    bool changed = false;
};

// Reads FILE under its write lock, lets EDIT change the parsed lines, and writes the result back
// when something changed (editFileUnderLock: an unreadable file is never replaced by one holding
// a single key).
template <typename EditFn>
Result<void> modify(const fs::path& file, bool createMissing, EditFn&& edit) {
    LockedEditOptions options;
    options.newFileMode = kNewFileMode;
    options.lockFileMode = kLockFileMode;
    options.ifMissing = createMissing ? IfMissing::Create : IfMissing::LeaveAlone;
    return editFileUnderLock(
        file, options, [&](std::string_view current) -> Result<std::optional<std::string>> {
            // Parsed afresh from the bytes read under the lock, so the edit sees any change
            // another writer made.
            Edit state{parse(std::string(current))};
            // Errors from the callback keep their kind and gain the file path in front.
            if (Result<void> edited = edit(state); !edited) {
                return makeError(edited.error().kind,
                                 file.string() + ": " + edited.error().message);
            }
            if (!state.changed) {
                return std::optional<std::string>();
            }
            // The rebuild is the mark and then each line's bytes in order, so lines no edit
            // touched are written back exactly as read, line ends included.
            std::string bytes = state.doc.mark;
            for (const Line& line : state.doc.lines) {
                bytes += state.doc.bytesOf(line);
            }
            return std::optional<std::string>(std::move(bytes));
        });
}

// The line end new lines get: the file's own (its first), CR LF in a file that has none.
std::string lineEndOf(const Document& doc) {
    for (const Line& line : doc.lines) {
        if (!line.own && !doc.lineEnd(line).empty()) {
            return std::string(doc.lineEnd(line));
        }
    }
    // Reached for an empty file or one whose lines all lack an end; e.g. in UTF-16 LE this is the
    // four bytes 0D 00 0A 00.
    return *encode(u"\r\n", doc.encoding);
}

// A line a write makes: TEXT in the file's encoding, then END. Nullopt when the charset cannot
// hold the text.
std::optional<Line> makeLine(const Document& doc, std::u16string_view text, std::string_view end) {
    auto bytes = encode(text, doc.encoding);
    if (!bytes) {
        return std::nullopt;
    }
    // The new line keeps the default kind, spans and section, so lookups within the same edit do
    // not find it.
    Line line;
    line.own = std::move(*bytes) + std::string(end);
    return line;
}

// DROP is decided for every line before any moves: deciding needs the section lines intact.
void keepUndropped(std::vector<Line>& lines, const std::vector<bool>& drop) {
    std::vector<Line> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!drop[i]) {
            kept.push_back(std::move(lines[i]));
        }
    }
    lines = std::move(kept);
}

} // namespace

// Loads the file on every call; returns the number of units stored, not counting the NUL.
std::size_t getProfileString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue, std::span<char16_t> buffer,
                             const fs::path& file) {
    const Document doc = load(file);
    return copyCut(lookupString(doc, section, key, defaultValue), buffer);
}

std::u16string getProfileString(std::u16string_view section, std::u16string_view key,
                                std::u16string_view defaultValue, const fs::path& file,
                                std::size_t bufferChars) {
    // A size of zero reads nothing and gives an empty string; otherwise the result is cut to
    // bufferChars - 1 units, as in the span overload.
    if (bufferChars == 0) {
        return {};
    }
    const Document doc = load(file);
    const std::u16string_view text = lookupString(doc, section, key, defaultValue);
    return std::u16string(text.substr(0, bufferChars - 1));
}

// Fills BUFFER with the section's entries as name=value strings, or the bare name for a line
// without '='. Each string ends in a NUL, with one more NUL after the last.
std::size_t getProfileSection(std::u16string_view section, std::span<char16_t> buffer,
                              const fs::path& file) {
    // Fewer than two units cannot hold the closing double NUL; a one-unit buffer gets a single
    // NUL.
    if (buffer.size() < 2) {
        if (!buffer.empty()) {
            buffer[0] = u'\0';
        }
        return 0;
    }
    const Document doc = load(file);
    std::u16string all;
    std::unordered_set<std::u16string> seen;
    for (const Line& line : doc.lines) {
        if (section.empty() || line.kind != Kind::Entry || !inSection(doc, line, section) ||
            !seen.insert(foldedName(doc.name(line))).second) {
            continue;
        }
        all += doc.name(line);
        if (line.hasValue) {
            all += u'=';
            all += doc.value(line);
        }
        all += u'\0';
    }
    // E.g. entries a=1 and b=2 make eight units; a buffer of nine or more holds them and the final
    // NUL, and 8 is returned.
    if (all.size() + 1 <= buffer.size()) {
        std::copy(all.begin(), all.end(), buffer.begin());
        buffer[all.size()] = u'\0';
        return all.size();
    }
    // When the buffer is too small, size - 2 units are kept and two NULs end the list, even if
    // that cuts an entry. E.g. a buffer of 6 with the same entries holds a=1 and three NULs, and 4
    // is returned.
    const std::size_t kept = buffer.size() - 2;
    std::copy_n(all.begin(), kept, buffer.begin());
    buffer[kept] = u'\0';
    buffer[kept + 1] = u'\0';
    return kept;
}

// A missing key, or a value that is empty once quotes are removed, gives DEFAULT_VALUE. Otherwise
// the digits after an optional sign are read up to the first non-digit, so 42px reads as 42 and
// abc as 0.
int getProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                  const fs::path& file) {
    const Document doc = load(file);
    const Line* entry = findEntry(doc, section, key);
    if (entry == nullptr) {
        return defaultValue;
    }
    std::u16string_view text = withoutQuotes(doc.value(*entry));
    if (text.empty()) {
        return defaultValue;
    }
    // Trimmed again because quotes may enclose blanks; e.g. a value of quote, space, 7, space,
    // quote reads as 7.
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    // Accumulates in unsigned 32-bit arithmetic; negating by 0u - value and converting turns e.g.
    // 12, negated to 4294967284, into -12.
    std::uint32_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') {
            break;
        }
        value = value * 10u + static_cast<std::uint32_t>(c - u'0');
    }
    if (negative) {
        value = 0u - value;
    }
    return static_cast<int>(value);
}

// Names and value are checked before the file is touched; text that could not read back as the
// same section, key and value is refused with Invalid.
Result<void> writeProfileString(std::u16string_view section, std::u16string_view key,
                                std::u16string_view value, const fs::path& file) {
    if (!validSectionName(section)) {
        return failure(ErrorKind::Invalid, "invalid section name for " + file.string());
    }
    if (!validKeyName(key)) {
        return failure(ErrorKind::Invalid, "invalid key name for " + file.string());
    }
    if (hasLineBreakOrNul(value)) {
        return failure(ErrorKind::Invalid,
                       "a value for " + file.string() + " holds a line break or NUL");
    }
    // Asks modify to create the file when it is missing.
    return modify(file, true, [&](Edit& edit) -> Result<void> {
        Document& doc = edit.doc;
        // Taken once, before any line changes, so every added line uses the file's first line end.
        const std::string end = lineEndOf(doc);
        auto lineFor = [&](std::u16string_view text, std::string_view lineEnd) {
            return makeLine(doc, text, lineEnd);
        };
        std::u16string entryText(key);
        entryText += u'=';
        entryText += value;

        // Only an entry with '=' is replaced, and in place; a bare key line of the same name is
        // left alone and a new entry is added instead.
        if (const Line* found = findEntry(doc, section, key)) {
            Line& line = doc.lines[static_cast<std::size_t>(found - doc.lines.data())];
            // The name keeps the spelling the file has.
            std::u16string text(doc.name(line));
            text += u'=';
            text += value;
            // The replaced line keeps its own line end, so a last line without one stays without
            // one.
            auto replacement = lineFor(text, doc.lineEnd(line));
            if (!replacement) {
                return failure(ErrorKind::Unencodable, "the file's charset cannot hold the value");
            }
            line = std::move(*replacement);
            edit.changed = true;
            return {};
        }

        // After the last non-blank line of the section's first copy.
        std::size_t insertAt = std::string::npos;
        // insertAt tracks one past the latest non-blank line in the first matching section and
        // stops at the next header. E.g. [A], x=1, a blank line, [B] gives 2, so the entry lands
        // before the blank line.
        for (std::size_t i = 0; i < doc.lines.size(); ++i) {
            const Line& line = doc.lines[i];
            if (insertAt == std::string::npos) {
                if (line.kind == Kind::Section && sameName(doc.name(line), section)) {
                    insertAt = i + 1;
                }
            } else if (line.kind == Kind::Section) {
                break;
            } else if (line.kind != Kind::Blank) {
                insertAt = i + 1;
            }
        }
        std::vector<Line> added;
        // No header matched, so a new header and the entry go at the end of the file.
        if (insertAt == std::string::npos) {
            std::u16string header(u"[");
            header += section;
            header += u']';
            auto headerLine = lineFor(header, end);
            if (!headerLine) {
                return failure(ErrorKind::Unencodable,
                               "the file's charset cannot hold the section name");
            }
            added.push_back(std::move(*headerLine));
            insertAt = doc.lines.size();
        }
        auto entry = lineFor(entryText, end);
        if (!entry) {
            return failure(ErrorKind::Unencodable,
                           "the file's charset cannot hold the key or value");
        }
        added.push_back(std::move(*entry));
        // The line before the new ones must end, or the new text would join it.
        if (insertAt > 0) {
            Line& before = doc.lines[insertAt - 1];
            if (!before.own && doc.lineEnd(before).empty()) {
                before.own = std::string(doc.bytesOf(before)) + end;
            }
        }
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                         std::make_move_iterator(added.begin()),
                         std::make_move_iterator(added.end()));
        // An empty file was parsed as Utf16Le with no mark; the mark is added so the file reads
        // back as UTF-16 LE.
        if (doc.empty) {
            doc.mark = kMarkUtf16Le;
        }
        edit.changed = true;
        return {};
    });
}

// Removes every entry named KEY, with or without a value, in every copy of SECTION. Names are not
// checked beyond being non-empty.
Result<void> deleteProfileKey(std::u16string_view section, std::u16string_view key,
                              const fs::path& file) {
    if (section.empty() || key.empty()) {
        return failure(ErrorKind::Invalid, "empty section or key name for " + file.string());
    }
    // Passes IfMissing::LeaveAlone for a missing file, and changed is set only when at least one
    // line is dropped.
    return modify(file, false, [&](Edit& edit) -> Result<void> {
        auto& lines = edit.doc.lines;
        std::vector<bool> drop(lines.size(), false);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            drop[i] = lines[i].kind == Kind::Entry && sameName(edit.doc.name(lines[i]), key) &&
                      inSection(edit.doc, lines[i], section);
            edit.changed = edit.changed || drop[i];
        }
        keepUndropped(lines, drop);
        return {};
    });
}

// Drops each copy of SECTION: its header and every following line up to the next header, comments
// and blanks included.
Result<void> deleteProfileSection(std::u16string_view section, const fs::path& file) {
    if (section.empty()) {
        return failure(ErrorKind::Invalid, "empty section name for " + file.string());
    }
    return modify(file, false, [&](Edit& edit) -> Result<void> {
        auto& lines = edit.doc.lines;
        std::vector<bool> drop(lines.size(), false);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            drop[i] = inSection(edit.doc, lines[i], section);
            edit.changed = edit.changed || drop[i];
        }
        keepUndropped(lines, drop);
        return {};
    });
}

fs::path profileLockPath(const fs::path& file) {
    return editLockPath(file);
}

} // namespace glyphor::platform
