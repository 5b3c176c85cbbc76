#pragma once

#include <cstdint>
#include <span>

namespace glyphor::ui::detail {

enum class PictureKind { AnimatedPng, StillPng, Gif, Other };

// Tells the kinds apart by content: a PNG is animated when an acTL chunk precedes its image data.
PictureKind sniffPicture(std::span<const std::uint8_t> bytes);

// How long a frame with this file delay is shown.
int playbackDelayMs(int fileDelayMs);

} // namespace glyphor::ui::detail
