/*
 * Parses and checks the head of an HTTP/1.x request and decodes chunked request bodies.
 * HeadScanner finds where a head ends in a buffer that grows between calls, enforcing size limits
 * before any parsing. parseRequestHead then validates a complete head strictly: CR LF line ends,
 * request line, fields, Host, body framing, Connection and Expect. It reports any refusal with its
 * status code. ChunkedDecoder is a state machine fed successive pieces of a body, which hands data
 * slices back and says how many input bytes each step used.
 */
#include "glyphor/platform/text.h"
#include "http_message_p.h"

#include <algorithm>
#include <optional>

namespace glyphor::zcsd::detail {
namespace {

// The token characters of HTTP: letters, digits and these symbols. Method names and field names
// must consist of them.
bool isTokenChar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values may hold blanks, tabs, visible ASCII and any byte above it; no control bytes.
bool isFieldValue(std::string_view text) {
    // An empty value passes.
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trims only spaces and tabs, not CR or LF.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// -1 marks a byte that is not a hex digit in either case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char l = lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// Only A is lowered, so B must already be lower case; every caller passes a lower-case literal.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// Calls EACH with every non-empty element of a comma-separated list, blanks trimmed; stops and
// returns false when EACH does.
template <typename Each> bool forEachListElement(std::string_view list, Each each) {
    // For example "chunked, , gzip" gives "chunked" then "gzip"; text after the last comma is the
    // last element.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trimBlanks(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (!element.empty() && !each(element)) {
            return false;
        }
    }
    return true;
}

// "name: value" of a field line (no CR or LF in it); false when it is not one.
bool splitFieldLine(std::string_view line, HeaderField& field) {
    if (line.empty() || isBlank(line.front())) {
        return false; // folded lines are obsolete and ambiguous
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        return false; // a blank before the colon is refused, never trimmed
    }
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) {
        return false;
    }
    // Names are stored lower case, so lookups such as fieldCount("host") use lower case. For
    // example "Content-Length:  12 " becomes {"content-length", "12"}, and an empty value is
    // allowed.
    field.name = lowered(line.substr(0, colon));
    field.value = std::string(value);
    return true;
}

HeadParse refuse(int status, std::string_view why) {
    HeadParse result;
    result.errorStatus = status;
    result.error = why;
    return result;
}

// Works out how the body is framed; returns the refusal, or nothing when the framing is good.
std::optional<HeadParse> readFraming(HttpRequest& request) {
    const bool hasCoding = request.fieldCount("transfer-encoding") > 0;
    const bool hasLength = request.fieldCount("content-length") > 0;
    // Transfer-Encoding is refused on HTTP/1.0 and next to Content-Length, where the two framings
    // could disagree. Across every Transfer-Encoding field the codings must be exactly one
    // "chunked": "gzip, chunked" gives 501, while "chunked, chunked" or an empty value gives 400.
    if (hasCoding) {
        if (request.minorVersion == 0) {
            return refuse(400, "Transfer-Encoding on HTTP/1.0");
        }
        if (hasLength) {
            return refuse(400, "both Content-Length and Transfer-Encoding");
        }
        std::size_t chunked = 0;
        bool unknown = false;
        for (const HeaderField& field : request.fields) {
            if (field.name == "transfer-encoding") {
                (void)forEachListElement(field.value, [&](std::string_view coding) {
                    if (equalsNoCase(coding, "chunked")) {
                        ++chunked;
                    } else {
                        unknown = true;
                    }
                    return true;
                });
            }
        }
        if (unknown) {
            return refuse(501, "transfer coding not implemented");
        }
        if (chunked != 1) {
            return refuse(400, "malformed Transfer-Encoding");
        }
        request.body = HttpRequest::Body::Chunked;
    } else if (hasLength) {
        // Each Content-Length field may be a list, and all numbers in all fields must agree: "5,
        // 5" gives 5, while "5, 6", "x" or an empty field gives 400. A length of 0 means no body.
        // With neither header the body stays as it was.
        std::optional<std::uint64_t> length;
        bool good = true;
        for (const HeaderField& field : request.fields) {
            if (field.name != "content-length") {
                continue;
            }
            std::size_t elements = 0;
            good = good && forEachListElement(field.value, [&](std::string_view element) {
                       ++elements;
                       const std::optional<std::uint64_t> value =
                           platform::parseNumber<std::uint64_t>(element);
                       if (!value || (length && *length != *value)) {
                           return false;
                       }
                       length = value;
                       return true;
                   });
            good = good && elements > 0;
        }
        if (!good || !length) {
            return refuse(400, "malformed or conflicting Content-Length");
        }
        request.contentLength = *length;
        request.body = *length > 0 ? HttpRequest::Body::Length : HttpRequest::Body::None;
    }
    return std::nullopt;
}

} // namespace

// May be called again as more bytes arrive in the same buffer. It resumes at scanned_, so the
// buffer must keep the bytes already seen. Any result other than Incomplete is final. A bare LF
// ends a line here; parseRequestHead refuses it later.
HeadScanner::State HeadScanner::scan(std::string_view buffer) {
    if (state_ != State::Incomplete) {
        return state_;
    }
    for (std::size_t i = scanned_; i < buffer.size(); ++i) {
        // A head of exactly maxHeadBytes fits; the refusal comes at the byte with index
        // maxHeadBytes.
        if (i >= limits_.maxHeadBytes) {
            return state_ = State::HeadTooLarge;
        }
        const std::size_t lineBytes = i - lineStart_; // before this byte
        if (buffer[i] != '\n') {
            // Room for the request line and its CR.
            if (!requestLineSeen_ && lineBytes + 1 > limits_.maxRequestLineBytes + 1) {
                return state_ = State::RequestLineTooLong;
            }
            continue;
        }
        // A CR counts as part of the line end only when it is the last byte before LF.
        const bool carriageReturn = lineBytes > 0 && buffer[i - 1] == '\r';
        const std::size_t contentBytes = lineBytes - (carriageReturn ? 1 : 0);
        lineStart_ = i + 1;
        if (!requestLineSeen_) {
            // Empty lines before the request line are allowed (a client's stray CR LF).
            if (contentBytes > limits_.maxRequestLineBytes) {
                return state_ = State::RequestLineTooLong;
            }
            requestLineSeen_ = contentBytes > 0;
            continue;
        }
        if (contentBytes == 0) {
            // headBytes_ includes the final LF, so the head ends with its empty line.
            headBytes_ = i + 1;
            return state_ = State::Complete;
        }
        // lines_ counts field lines only, not the request line.
        if (++lines_ > limits_.maxFieldLines) {
            return state_ = State::HeadTooLarge;
        }
    }
    scanned_ = buffer.size();
    return state_;
}

// Gives the first field with that name, or null when there is none.
const std::string* HttpRequest::field(std::string_view name) const {
    for (const HeaderField& f : fields) {
        if (f.name == name) {
            return &f.value;
        }
    }
    return nullptr;
}

std::size_t HttpRequest::fieldCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields.begin(), fields.end(), [name](const HeaderField& f) { return f.name == name; }));
}

// HEAD must be the head and nothing more, so bytes after the empty line are refused. Leading empty
// lines are skipped, as HeadScanner allows. The request line needs single spaces: "GET /a b
// HTTP/1.1" leaves "b HTTP/1.1" as the version and is refused. Only major version 1 is accepted,
// so "HTTP/2.0" gets 505, while any minor digit above 0 counts as 1.1 or later.
HeadParse parseRequestHead(std::string_view head) {
    std::size_t pos = 0;
    bool badLineEnd = false;
    // The next line without its CR LF; false at the end of HEAD or at a line not ending so.
    auto nextLine = [&](std::string_view& line) {
        const std::size_t lf = head.find('\n', pos);
        if (lf == std::string_view::npos) {
            return false;
        }
        // A bare LF, or a CR inside the line, sets badLineEnd so the refusal names the line
        // ending.
        if (lf == pos || head[lf - 1] != '\r') {
            badLineEnd = true;
            return false;
        }
        line = head.substr(pos, lf - 1 - pos);
        pos = lf + 1;
        if (line.find('\r') != std::string_view::npos) {
            badLineEnd = true;
            return false;
        }
        return true;
    };

    std::string_view line;
    do {
        if (!nextLine(line)) {
            return refuse(400, "malformed request line");
        }
    } while (line.empty());

    HeadParse result;
    HttpRequest& request = result.request;
    const std::size_t firstSpace = line.find(' ');
    const std::size_t secondSpace =
        firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos) {
        return refuse(400, "malformed request line");
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = line.substr(secondSpace + 1);
    const bool visibleTarget =
        !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
        });
    const bool versionShape = version.size() == 8 && version.starts_with("HTTP/") &&
                              version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                              version[7] >= '0' && version[7] <= '9';
    if (!isToken(method) || !visibleTarget || !versionShape) {
        return refuse(400, "malformed request line");
    }
    if (version[5] != '1') {
        return refuse(505, "HTTP version not supported");
    }
    request.method = std::string(method);
    request.target = std::string(target);
    request.minorVersion = version[7] - '0';

    for (;;) {
        if (!nextLine(line)) {
            // Without badLineEnd, the head ran out before its empty line.
            return refuse(400, badLineEnd ? "a line does not end in CR LF" : "malformed header");
        }
        if (line.empty()) {
            break;
        }
        HeaderField field;
        if (!splitFieldLine(line, field)) {
            return refuse(400, "malformed header field");
        }
        request.fields.push_back(std::move(field));
    }
    if (pos != head.size()) {
        return refuse(400, "malformed header");
    }

    // Host is checked only for HTTP/1.1 and later, where zero or two Host fields are refused.
    if (request.minorVersion >= 1 && request.fieldCount("host") != 1) {
        return refuse(400, "HTTP/1.1 needs exactly one Host");
    }
    if (std::optional<HeadParse> refused = readFraming(request)) {
        return *refused;
    }
    // "close" wins over "keep-alive" when both appear. For example HTTP/1.0 with "Connection:
    // Keep-Alive" keeps the connection, and "close, keep-alive" does not.
    bool close = false;
    bool keepAlive = false;
    for (const HeaderField& field : request.fields) {
        if (field.name == "connection") {
            (void)forEachListElement(field.value, [&](std::string_view option) {
                close = close || equalsNoCase(option, "close");
                keepAlive = keepAlive || equalsNoCase(option, "keep-alive");
                return true;
            });
        } else if (field.name == "expect") {
            // Every Expect field is checked, and any value other than 100-continue gets 417. On
            // HTTP/1.0 the expectation is accepted but asks for no interim response.
            if (!equalsNoCase(field.value, "100-continue")) {
                return refuse(417, "expectation not supported");
            }
            request.expectsContinue = request.minorVersion >= 1;
        }
    }
    // HTTP/1.1 keeps a connection unless told to close it; HTTP/1.0 only when asked to.
    request.keepAlive = !close && (request.minorVersion >= 1 || keepAlive);
    return result;
}

// Malformed is sticky: every later decode returns it again. The line buffer is released, since no
// more lines will be read.
ChunkedDecoder::Step ChunkedDecoder::fail() {
    state_ = State::Malformed;
    line_.clear();
    line_.shrink_to_fit();
    return Step{Status::Malformed, 0, {}};
}

// Runs at the LF that ends a size line, which must end in CR. Hex digits are read with an overflow
// check before each shift, so more than 16 significant digits fail, while leading zeros only cost
// line length. After blanks, anything left must be an extension starting with ';': "1a ;x=y" gives
// 26, and "1a x" fails. Size 0 moves on to the trailer.
bool ChunkedDecoder::endSizeLine() {
    if (line_.empty() || line_.back() != '\r') {
        return false;
    }
    line_.pop_back();
    std::string_view rest(line_);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (!rest.empty() && hexValue(rest.front()) >= 0) {
        if (size > (UINT64_MAX >> 4)) {
            return false;
        }
        size = size << 4 | static_cast<std::uint64_t>(hexValue(rest.front()));
        ++digits;
        rest.remove_prefix(1);
    }
    if (digits == 0) {
        return false;
    }
    // Extensions: blanks, ';' and anything without control bytes; ignored.
    while (!rest.empty() && isBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    if (!rest.empty() && (rest.front() != ';' || !isFieldValue(rest))) {
        return false;
    }
    line_.clear();
    chunkLeft_ = size;
    state_ = size == 0 ? State::TrailerLine : State::Data;
    return true;
}

// Each call returns at most one Data step, so the caller loops, each time passing the bytes after
// the returned count. The data is a view into INPUT. Done stops right after the final CR LF and
// leaves any following bytes, such as a next request, unused. For example, "3\r\nabc\r\n0\r\n\r\n"
// first gives Data "abc" having used 6 bytes, then Done having used the remaining 7.
ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        switch (state_) {
        case State::SizeLine: {
            const char c = input[pos++];
            if (c == '\n') {
                if (!endSizeLine()) {
                    return fail();
                }
            } else if (line_.size() >= kMaxSizeLineBytes) {
                return fail();
            } else {
                line_ += c;
            }
            break;
        }
        case State::Data: {
            // chunkLeft_ is above zero in this state, so each Data step carries at least one byte.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, input.size() - pos));
            chunkLeft_ -= n;
            if (chunkLeft_ == 0) {
                state_ = State::DataEnd;
                dataEndSeen_ = 0;
            }
            return Step{Status::Data, pos + n, input.substr(pos, n)};
        }
        case State::DataEnd: {
            const char c = input[pos++];
            // Chunk data must be followed by exactly CR and then LF.
            if (c != (dataEndSeen_ == 0 ? '\r' : '\n')) {
                return fail();
            }
            if (++dataEndSeen_ == 2) {
                state_ = State::SizeLine;
            }
            break;
        }
        case State::TrailerLine: {
            const char c = input[pos++];
            // trailerBytes_ counts every trailer byte, CR and LF included, across all trailer
            // lines.
            if (++trailerBytes_ > kMaxTrailerBytes) {
                return fail();
            }
            if (c != '\n') {
                line_ += c;
                break;
            }
            if (line_.empty() || line_.back() != '\r') {
                return fail();
            }
            line_.pop_back();
            if (line_.empty()) {
                state_ = State::Done;
                return Step{Status::Done, pos, {}};
            }
            HeaderField ignored;
            // Trailer fields must parse like head fields, but they are dropped.
            if (line_.find('\r') != std::string::npos || !splitFieldLine(line_, ignored)) {
                return fail();
            }
            line_.clear();
            break;
        }
        case State::Done:
            return Step{Status::Done, pos, {}};
        case State::Malformed:
            return fail();
        }
    }
    // Reached with an empty input, since the loop then never runs; a finished or failed stream
    // still reports so.
    if (state_ == State::Done) {
        return Step{Status::Done, pos, {}};
    }
    if (state_ == State::Malformed) {
        return fail();
    }
    return Step{Status::NeedMore, pos, {}};
}

} // namespace glyphor::zcsd::detail
