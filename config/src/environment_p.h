#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glyphor::config::detail {

struct InstallCandidates {
    std::filesystem::path registry; // the "exePath" value, may be empty
    std::filesystem::path standard;
    std::filesystem::path module; // this program's folder, may be empty
};

// rememberedModule is the process-wide cache: set when the module folder qualifies, and the
// first fallback when nothing qualifies.
std::filesystem::path chooseInstallFolder(const InstallCandidates& candidates,
                                          std::optional<std::filesystem::path>& rememberedModule);

// The folder before it is created: the registry value when set, else under dataHome; empty when
// both are empty.
std::filesystem::path userDataFolderFrom(std::u16string_view registryValue,
                                         const std::filesystem::path& dataHome);

// Groups of four hexadecimal digits as code units, up to the first zero unit; nullopt when a
// group is not four hexadecimal digits.
std::optional<std::u16string> decodeHexUnits(std::u16string_view stored);

void rc4(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* in, std::size_t length,
         std::uint8_t* out);

} // namespace glyphor::config::detail
