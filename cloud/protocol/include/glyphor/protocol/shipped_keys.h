#pragma once

#include <string_view>

namespace glyphor::protocol {

// The key pair in the program's shipped settings (GlyphorRes/storage.ini). Anyone who has the
// program can read it, so it only suits a remote service its operator configured with it; a
// service reachable beyond this machine must never accept it.
inline constexpr std::string_view kShippedAccessKey = "Kx4mTq8WnLp2Rv7Ya1";
inline constexpr std::string_view kShippedSecretKey = "Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0";

} // namespace glyphor::protocol
