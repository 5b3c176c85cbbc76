#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace glyphor::cloud::detail {

// An HTTP date, "Tue, 05 Mar 2024 10:15:00 GMT", as seconds since 1970-01-01 UTC, read by
// libcurl's curl_getdate: English names whatever the locale, the other layouts HTTP has known
// (RFC 850, asctime), a zone when one is given (GMT when not). nullopt for text it cannot read,
// or when libcurl cannot be loaded.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace glyphor::cloud::detail
