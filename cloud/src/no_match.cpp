#include "zcs_sdk_p.h"

#include <cstring>

// The search this implements is, as a regular expression,
//   "Error"\s*:\s*\{.*?"code"\s*:\s*"(.*?)".*?"Message"\s*:\s*"(.*?)"
// with "." stopping at CR and LF. A backtracking engine needs stack in proportion to the body;
// here each lazy gap is resolved by a forward-only cursor, because the positions at which the
// search asks about a gap only ever grow (each key starts with a quote, which ends the gap
// before it), so every byte is examined a bounded number of times.
namespace glyphor::cloud::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

class Matcher {
public:
    explicit Matcher(std::string_view body)
        : body_(body) {}

    std::optional<NoMatchGroups> find() {
        const std::string_view errorKey = "\"Error\"";
        for (std::size_t s = body_.find(errorKey); s != npos; s = body_.find(errorKey, s + 1)) {
            const std::size_t p0 = afterSeparator(s + errorKey.size(), '{');
            if (p0 == npos) {
                continue;
            }
            const std::size_t code = firstCode(p0);
            if (code == npos) {
                continue;
            }
            const std::size_t q = afterSeparator(code + kCodeKey.size(), '"');
            const std::size_t e = closingQuote(q);
            const std::size_t m = firstMessage(e + 1);
            const std::size_t r = afterSeparator(m + kMessageKey.size(), '"');
            return NoMatchGroups{std::string(body_.substr(q, e - q)),
                                 std::string(body_.substr(r, closingQuote(r) - r))};
        }
        return std::nullopt;
    }

private:
    static constexpr std::string_view kCodeKey = "\"code\"";
    static constexpr std::string_view kMessageKey = "\"Message\"";

    // Blanks, ":", blanks, then `last`: the position after `last`, or npos. The blanks may
    // span lines; a blank run is never followed by another, so this takes no choices.
    std::size_t afterSeparator(std::size_t pos, char last) const {
        pos = skipBlanks(pos);
        if (pos >= body_.size() || body_[pos] != ':') {
            return npos;
        }
        pos = skipBlanks(pos + 1);
        if (pos >= body_.size() || body_[pos] != last) {
            return npos;
        }
        return pos + 1;
    }

    std::size_t skipBlanks(std::size_t pos) const {
        while (pos < body_.size() && isBlank(body_[pos])) {
            ++pos;
        }
        return pos;
    }

    // The first quote at or after pos on the same line, or npos.
    std::size_t closingQuote(std::size_t pos) const {
        for (; pos < body_.size(); ++pos) {
            if (body_[pos] == '"') {
                return pos;
            }
            if (isLineBreak(body_[pos])) {
                return npos;
            }
        }
        return npos;
    }

    bool keyAt(std::size_t pos, std::string_view key) const {
        return body_.substr(pos, key.size()) == key;
    }

    // A "Message" key at pos whose value closes on its line.
    bool messageSucceeds(std::size_t pos) const {
        if (!keyAt(pos, kMessageKey)) {
            return false;
        }
        const std::size_t r = afterSeparator(pos + kMessageKey.size(), '"');
        return r != npos && closingQuote(r) != npos;
    }

    // A "code" key at pos with a value closing on its line and a good "Message" after it.
    bool codeSucceeds(std::size_t pos) {
        if (!keyAt(pos, kCodeKey)) {
            return false;
        }
        const std::size_t q = afterSeparator(pos + kCodeKey.size(), '"');
        if (q == npos) {
            return false;
        }
        // The value is as short as the rest allows; a good "Message" later on the line is
        // reachable from the first closing quote whenever it is from any later one.
        const std::size_t e = closingQuote(q);
        return e != npos && firstMessage(e + 1) != npos;
    }

    // The first position in [from, end of from's line) where `succeeds` holds, remembering
    // what was examined so that later, larger queries do not look at it again.
    struct Cursor {
        std::size_t lastQuery = 0;
        std::size_t scanned = 0;  // every candidate in [lastQuery, scanned) was examined
        std::size_t found = npos; // the one that succeeded among them, if any
        std::size_t lineEnd = 0;  // first line break at or after lineFrom
        std::size_t lineFrom = npos;
    };

    std::size_t lineEndAt(Cursor& cursor, std::size_t from) const {
        if (cursor.lineFrom == npos || from < cursor.lineFrom || from > cursor.lineEnd) {
            std::size_t end = from;
            while (end < body_.size() && !isLineBreak(body_[end])) {
                ++end;
            }
            cursor.lineEnd = end;
        }
        cursor.lineFrom = from;
        return cursor.lineEnd;
    }

    template <typename Succeeds>
    std::size_t firstOnLine(Cursor& cursor, std::size_t from, Succeeds succeeds) {
        if (from < cursor.lastQuery) {
            cursor = Cursor{}; // never happens by the argument above; stay correct if it does
        }
        cursor.lastQuery = from;
        const std::size_t end = lineEndAt(cursor, from);
        if (cursor.found != npos && cursor.found >= from) {
            return cursor.found < end ? cursor.found : npos;
        }
        cursor.found = npos;
        std::size_t pos = std::max(from, cursor.scanned);
        while (pos < end) {
            const void* quote = std::memchr(body_.data() + pos, '"', end - pos);
            if (quote == nullptr) {
                break;
            }
            pos = static_cast<std::size_t>(static_cast<const char*>(quote) - body_.data());
            if (succeeds(pos)) {
                cursor.found = pos;
                cursor.scanned = pos + 1;
                return pos;
            }
            ++pos;
        }
        cursor.scanned = std::max(cursor.scanned, end);
        return npos;
    }

    std::size_t firstCode(std::size_t from) {
        return firstOnLine(codes_, from, [this](std::size_t pos) { return codeSucceeds(pos); });
    }

    std::size_t firstMessage(std::size_t from) {
        return firstOnLine(messages_, from,
                           [this](std::size_t pos) { return messageSucceeds(pos); });
    }

    std::string_view body_;
    Cursor codes_;
    Cursor messages_;
};

} // namespace

std::optional<NoMatchGroups> find_error_document(std::string_view body) {
    return Matcher(body).find();
}

bool is_no_match_error(std::string_view body) {
    if (body.empty()) {
        return false;
    }
    const auto groups = find_error_document(body);
    return groups && groups->code == "-2" && groups->message == "match object failed";
}

} // namespace glyphor::cloud::detail
