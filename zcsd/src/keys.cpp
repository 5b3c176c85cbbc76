/*
 * Reads a key file into a ring that maps access keys to secrets, one access_key:secret_key pair
 * per line, skipping blank lines and lines that start with '#'. The ring answers lookups by access
 * key and can scan for whether any entry holds a given secret. load caps the file's size, hands
 * its text to parse and puts the path in front of any parse error.
 */
#include "glyphor/zcsd/keys.h"

#include "glyphor/platform/crypto.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"

namespace glyphor::zcsd {
namespace {

// The size cap passed to readRegularFile for a key file: 1 MiB.
constexpr std::size_t kMaxKeysFileBytes = 1u << 20;

// A key file written on Windows ends its lines in CR LF.
std::string_view trim(std::string_view text) {
    return platform::trimBlanks(text, " \t\r");
}

} // namespace

Result<KeyRing> KeyRing::parse(std::string_view text) {
    KeyRing ring;
    // Blank and comment lines are counted too, so an error names the line as an editor shows it.
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber);
        // Splits at the first colon, so 'ak:se:cr' gives access key 'ak' and secret 'se:cr'.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return makeError(where + " is not access_key:secret_key");
        }
        const std::string_view access = trim(line.substr(0, colon));
        const std::string_view secret = trim(line.substr(colon + 1));
        if (access.empty() || secret.empty()) {
            return makeError(where + " has an empty access or secret key");
        }
        if (access.find_first_of(" \t") != std::string_view::npos) {
            return makeError(where + ": an access key holds no blanks");
        }
        // A repeated access key fails the whole parse; it does not replace the earlier secret.
        if (!ring.secrets_.emplace(std::string(access), std::string(secret)).second) {
            return makeError(where + " repeats an access key of an earlier line");
        }
    }
    if (ring.secrets_.empty()) {
        return makeError("no keys (one access_key:secret_key pair per line)");
    }
    return ring;
}

Result<KeyRing> KeyRing::load(const std::filesystem::path& file) {
    Result<std::string> content = platform::readRegularFile(file, kMaxKeysFileBytes);
    if (!content) {
        return content.error();
    }
    Result<KeyRing> ring = parse(*content);
    if (!ring) {
        return makeError(file.string() + ": " + ring.error().message);
    }
    return ring;
}

// Null for an unknown key; otherwise the pointer points into the ring and stays valid while the
// ring lives.
const std::string* KeyRing::secretFor(std::string_view accessKey) const {
    const auto found = secrets_.find(accessKey);
    return found == secrets_.end() ? nullptr : &found->second;
}

bool KeyRing::holdsSecret(std::string_view secretKey) const {
    bool held = false;
    // The compare comes before '||', so every entry is compared even after a match, and the time
    // taken does not depend on which entry holds the secret.
    for (const auto& [access, secret] : secrets_) {
        held = platform::crypto::constantTimeEqual(secret, secretKey) || held;
    }
    return held;
}

} // namespace glyphor::zcsd
