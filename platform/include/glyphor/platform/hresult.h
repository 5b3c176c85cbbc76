#pragma once

#include <cstdint>

// The Windows status codes that interfaces shared with the input method still return. Compare
// with these names, never with bare numbers.
namespace glyphor::platform {

using HResult = std::int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);

} // namespace glyphor::platform
