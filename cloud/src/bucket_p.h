#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace glyphor::cloud::detail {

// An HTTP date, "Tue, 05 Mar 2024 10:15:00 GMT", as seconds since 1970-01-01 UTC. English day
// and month names whatever the locale; the zone name after the time is ignored.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace glyphor::cloud::detail
