#pragma once

#include "glyphor/base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The registry, kept as two small UTF-8 text files ("hives"): the machine hive
// /etc/zenku/registry.ini and the user hive $XDG_CONFIG_HOME/zenku/registry.ini. Setting
// GLYPHOR_REGISTRY_ROOT=DIR moves both, to DIR/machine/registry.ini and DIR/user/registry.ini,
// for tests and portable installs.
//
// File layout, one value per line under its key, names compared without regard to ASCII case:
//     ; comment
//     [Software\Zenku\ZenkuPinyin]
//     exePath=sz:/opt/zenku/ZenkuPinyin
//     Mode=dword:00000001
//     Target=expand_sz:$HOME/zenku
// A value without a type prefix is a string, so hand-written files may leave it out.
namespace glyphor::platform {

enum class RegistryRoot { Machine, User };

inline constexpr const char* kRegistryRootVariable = "GLYPHOR_REGISTRY_ROOT";

std::filesystem::path registryHivePath(RegistryRoot root);

enum class RegistryType { String, ExpandString, Dword };

struct RegistryValue {
    RegistryType type = RegistryType::String;
    std::string text; // String and ExpandString (never expanded here)
    std::uint32_t dword = 0;

    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// One hive file. Reads see the file as it is on disk at the time of the call; writes go through
// editFileUnderLock (file_io.h): they replace the file atomically (temporary file, then rename)
// under a lock file, so concurrent writers in several processes lose no update and a crash leaves
// the old file. A hive that is a symbolic link is edited where the link ends. Lines a write does
// not touch are kept byte for byte.
class RegistryHive {
public:
    explicit RegistryHive(std::filesystem::path file)
        : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    // The value, or nullopt for a missing file, key or value; an error (which names the file)
    // for a hive that is there but cannot be read: not a regular file (a FIFO, a folder), larger
    // than kMaxSettingsFileBytes, or unreadable.
    [[nodiscard]] Result<std::optional<RegistryValue>> lookup(std::string_view key,
                                                              std::string_view name) const;
    // As lookup, with an unreadable hive read as empty.
    [[nodiscard]] std::optional<RegistryValue> read(std::string_view key,
                                                    std::string_view name) const;
    // Creates the file and its folder when missing. Names must be non-empty, without '=', line
    // breaks or NUL, and must not start with '[', ';' or '#'; texts must hold no line break or NUL.
    [[nodiscard]] Result<void> write(std::string_view key, std::string_view name,
                                     const RegistryValue& value);
    // Removing a value that is not there is success.
    [[nodiscard]] Result<void> remove(std::string_view key, std::string_view name);

private:
    std::filesystem::path file_;
};

} // namespace glyphor::platform
