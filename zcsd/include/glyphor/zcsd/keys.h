#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// The access keys zcsd accepts and the secret key of each.
namespace glyphor::zcsd {

class KeyRing {
public:
    // One "access_key:secret_key" pair per line; blank lines and lines starting with '#' are
    // skipped, blanks around either key and a CR before the line feed are ignored. The secret
    // runs to the end of the line, so it may hold ':'. An access key may appear once. Errors name
    // the line, never a key.
    [[nodiscard]] static Result<KeyRing> parse(std::string_view text);
    // Reads and parses FILE (a regular file of at most 1 MiB).
    [[nodiscard]] static Result<KeyRing> load(const std::filesystem::path& file);

    // The secret key for ACCESS_KEY, or null when it is not ours.
    const std::string* secretFor(std::string_view accessKey) const;
    // Whether any access key's secret is SECRET_KEY (compared in constant time).
    bool holdsSecret(std::string_view secretKey) const;
    std::size_t size() const { return secrets_.size(); }

private:
    std::map<std::string, std::string, std::less<>> secrets_;
};

} // namespace glyphor::zcsd
