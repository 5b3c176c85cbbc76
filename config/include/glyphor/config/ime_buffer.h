#pragma once

#include "glyphor/platform/hresult.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace glyphor::config {

using platform::HResult;

// An owned byte block for handing text out of an interface call; the block lives as long as the
// buffer. The order of the virtual operations is part of the interface: keep it.
class IIMEBuffer {
public:
    virtual ~IIMEBuffer() = default;
    // S_OK with out = the block (null when empty); E_INVALIDARG for a null out.
    virtual HResult GetData(const void** out) = 0;
    // A copy of the NUL-terminated text, terminator included; null or empty frees the block.
    virtual HResult SetTextA(const char* text) = 0;
    virtual HResult SetTextW(const char16_t* text) = 0;
};

class CIMEBuffer final : public IIMEBuffer {
public:
    CIMEBuffer() = default;
    CIMEBuffer(const CIMEBuffer&) = delete;
    CIMEBuffer& operator=(const CIMEBuffer&) = delete;

    HResult GetData(const void** out) override;
    HResult SetTextA(const char* text) override;
    HResult SetTextW(const char16_t* text) override;

    // Bytes in the block: length + 1 for narrow text, 2 × length + 2 for UTF-16, 0 when empty.
    std::size_t size() const { return size_; }

private:
    void assign(const void* data, std::size_t bytes);

    std::unique_ptr<std::uint8_t[]> block_;
    std::size_t size_ = 0;
};

} // namespace glyphor::config
