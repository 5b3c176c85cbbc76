// libFuzzer target over what zcsd does with a client's bytes before any of them reach the
// disk: finding and reading a request head, decoding a chunked body, splitting the target,
// checking its signature, answering a Range, and turning names into file names. Beside the
// sanitizers it checks that arriving piece by piece changes nothing and that every result stays
// within the bounds the callers rely on.
#include "folder_store_p.h"
#include "glyphor/zcsd/keys.h"
#include "glyphor/zcsd/request_signature.h"
#include "glyphor/zcsd/request_target.h"
#include "http_message_p.h"
#include "service_p.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace glyphor::zcsd;

namespace {

// __builtin_trap stops the process so libFuzzer keeps the input as a crash; unlike assert, NDEBUG
// does not remove it.
void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Built once on first use, so every input is checked against the same ring; the dereference relies
// on this fixed text parsing.
const KeyRing& keys() {
    static const KeyRing ring = *KeyRing::parse("ak:secret\nKx4mTq8WnLp2Rv7Ya1:other\n");
    return ring;
}

// The state a scanner reaches when INPUT arrives STEP bytes at a time.
detail::HeadScanner::State scanInPieces(std::string_view input, std::size_t step,
                                        std::size_t& headBytes) {
    detail::HeadScanner scanner{detail::HeadLimits{}};
    detail::HeadScanner::State state = detail::HeadScanner::State::Incomplete;
    // Each call is given the whole prefix received so far. For example, 10 bytes at step 4 are
    // scanned as prefixes of 4, 8 and 10. A step past the size scans everything in one call, and
    // empty input is scanned once.
    for (std::size_t received = std::min(step, input.size());; received += step) {
        received = std::min(received, input.size());
        state = scanner.scan(input.substr(0, received));
        if (state != detail::HeadScanner::State::Incomplete || received == input.size()) {
            break;
        }
    }
    headBytes = scanner.headBytes();
    return state;
}

// The body decoded from INPUT arriving STEP bytes at a time, and how the decoder ended.
std::string decodeInPieces(std::string_view input, std::size_t step,
                           detail::ChunkedDecoder::Status& end, std::size_t& consumed) {
    // The decoder is offered only the bytes it has not consumed, up to the current limit.
    detail::ChunkedDecoder decoder;
    std::string body;
    std::size_t pos = 0;
    std::size_t limit = std::min(step, input.size());
    for (;;) {
        const detail::ChunkedDecoder::Step s = decoder.decode(input.substr(pos, limit - pos));
        require(s.consumed <= limit - pos);
        pos += s.consumed;
        if (s.status == detail::ChunkedDecoder::Status::Data) {
            require(!s.data.empty() && s.data.size() <= s.consumed);
            body += s.data;
            // Data returns to decode without growing the limit, since the rest of the window may
            // hold more.
            continue;
        }
        if (s.status != detail::ChunkedDecoder::Status::NeedMore) {
            end = s.status;
            break;
        }
        require(pos == limit); // NeedMore takes every byte
        if (limit == input.size()) {
            end = s.status;
            break;
        }
        // For example, 7 bytes at step 3 give limits 3, 6 and 7.
        limit = std::min(limit + step, input.size());
    }
    consumed = pos;
    // Chunk framing only adds bytes, so a decoded body can never be longer than its input.
    require(body.size() <= input.size());
    return body;
}

void checkTarget(std::string_view target) {
    glyphor::Result<RequestTarget> parsed = parseRequestTarget(target);
    if (!parsed) {
        return;
    }
    require(!parsed->object.empty() && parsed->object.front() == '/');
    for (const char* method : {"GET", "PUT"}) {
        // A fixed address and time make the outcome depend on the input alone. The result is
        // dropped: only the sanitizers judge this call.
        const RequestFacts facts{method, "127.0.0.1", target.size(), 1800000000};
        (void)checkSignature(*parsed, facts, keys());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks a step from 1 to 97. For example, 200 gives 200 % 97 = 6, so the step
    // is 7; empty input uses 1.
    const std::size_t step = size > 0 ? 1 + data[0] % 97 : 1;

    std::size_t wholeHead = 0;
    std::size_t piecedHead = 0;
    // A step of size + 1 hands over the whole input at once, as the reference for the pieced run.
    const auto whole = scanInPieces(input, input.size() + 1, wholeHead);
    const auto pieced = scanInPieces(input, step, piecedHead);
    require(whole == pieced && wholeHead == piecedHead);
    if (whole == detail::HeadScanner::State::Complete) {
        require(wholeHead <= input.size() && wholeHead <= detail::HeadLimits{}.maxHeadBytes);
        const detail::HeadParse head = detail::parseRequestHead(input.substr(0, wholeHead));
        if (head) {
            checkTarget(head.request.target);
            if (const std::string* range = head.request.field("range")) {
                // The sizes cover zero and 2^40. The bound is written as length <= size - first so
                // that it cannot overflow as first + length could.
                for (std::uint64_t objectSize : {0ull, 1ull, 10ull, 1ull << 40}) {
                    const detail::RangeAnswer answer = detail::resolveRange(*range, objectSize);
                    if (answer.kind == detail::RangeAnswer::Kind::Part) {
                        require(answer.length > 0 && answer.first < objectSize &&
                                answer.length <= objectSize - answer.first);
                    }
                }
            }
        } else {
            // A rejected head must answer with a 4xx or 5xx status.
            require(head.errorStatus >= 400 && head.errorStatus < 600);
        }
    }

    detail::ChunkedDecoder::Status wholeEnd{};
    detail::ChunkedDecoder::Status piecedEnd{};
    std::size_t wholeUsed = 0;
    std::size_t piecedUsed = 0;
    const std::string wholeBody = decodeInPieces(input, input.size() + 1, wholeEnd, wholeUsed);
    const std::string piecedBody = decodeInPieces(input, step, piecedEnd, piecedUsed);
    require(wholeEnd == piecedEnd);
    // For malformed input only the ending must agree; body and bytes used are compared for every
    // other ending.
    if (wholeEnd != detail::ChunkedDecoder::Status::Malformed) {
        require(wholeBody == piecedBody && wholeUsed == piecedUsed);
    }

    // The raw input is also tried directly as a target, a Range value and an object name, whether
    // or not it forms a head.
    checkTarget(input);
    const detail::RangeAnswer answer = detail::resolveRange(input, step * 1000);
    if (answer.kind == detail::RangeAnswer::Kind::Part) {
        require(answer.length > 0 && answer.first + answer.length <= step * 1000);
    }
    // Every non-empty name must give a file name of 1 to 255 bytes that does not start with '.'
    // and has no '/' or NUL, so it stays inside its folder.
    const std::string file = detail::fileNameFor(input);
    require(input.empty() ||
            (!file.empty() && file.size() <= 255 && file.front() != '.' &&
             file.find('/') == std::string::npos && file.find('\0') == std::string::npos));
    return 0;
}
