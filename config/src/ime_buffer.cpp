#include "glyphor/config/ime_buffer.h"

#include <cstring>
#include <string_view>

namespace glyphor::config {

HResult CIMEBuffer::GetData(const void** out) {
    if (out == nullptr) {
        return platform::kEInvalidArg;
    }
    *out = block_.get();
    return platform::kSOk;
}

HResult CIMEBuffer::SetTextA(const char* text) {
    std::size_t length = text != nullptr ? std::strlen(text) : 0;
    assign(text, length == 0 ? 0 : length + 1);
    return platform::kSOk;
}

HResult CIMEBuffer::SetTextW(const char16_t* text) {
    std::size_t length = text != nullptr ? std::u16string_view(text).size() : 0;
    assign(text, length == 0 ? 0 : 2 * length + 2);
    return platform::kSOk;
}

void CIMEBuffer::assign(const void* data, std::size_t bytes) {
    std::unique_ptr<std::uint8_t[]> block;
    if (bytes > 0) {
        block = std::make_unique<std::uint8_t[]>(bytes);
        std::memcpy(block.get(), data, bytes);
    }
    // The new copy is made before the old block goes, so text taken from this buffer's own
    // block is safe to set again.
    block_ = std::move(block);
    size_ = bytes;
}

} // namespace glyphor::config
