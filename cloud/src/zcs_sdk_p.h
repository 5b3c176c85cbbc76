#pragma once

// Pieces of the storage client that tests drive directly.

#include "glyphor/cloud/zcs_sdk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glyphor::cloud::detail {

// True when the body holds the service's error document with code "-2" and message "match
// object failed": {"Error" : {... "code" : "-2" ... "Message" : "match object failed" ...
// The first such document in the body decides, found as a leftmost, lazy search in which the
// gaps between the keys do not cross a line break while the blanks around ":" may.
// Linear in the body's length, with no recursion.
[[nodiscard]] bool is_no_match_error(std::string_view body);

// The groups the search above finds for its first match ("code", "Message"); nullopt when
// there is none. Exposed so tests can compare it with a regular-expression search.
struct NoMatchGroups {
    std::string code;
    std::string message;
};
[[nodiscard]] std::optional<NoMatchGroups> find_error_document(std::string_view body);

// The desktop's proxy in the form the proxy code reads, "http=host:port", from the value of
// http_proxy (scheme and path dropped); empty when the value is empty.
[[nodiscard]] std::string desktop_proxy_text(std::string_view httpProxy);

// The proxy named after "http=" up to the next ";"; empty when there is none.
[[nodiscard]] std::string proxy_from_list(std::string_view list);

} // namespace glyphor::cloud::detail
