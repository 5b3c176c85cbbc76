#pragma once

#include "glyphor/platform/registry.h"
#include "glyphor/stats/report.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The input method's environment as this program sees it: its install and per-user data
// folders, its registry values, and the proxy password it keeps encrypted in its configuration.
// Folders and registry values are read through the hives in glyphor/platform/registry.h, so
// GLYPHOR_REGISTRY_ROOT moves them for tests and portable installs.
namespace glyphor::config {

using platform::RegistryRoot;

// The input method's key; "exePath" (machine) names the install folder, "AppData" (user) the
// per-user data folder, "StatisticsKey" (user, else machine) the statistics file's key text,
// "ProxyPassPhrase" (user, else machine) the proxy password's pass phrase.
inline constexpr std::string_view kImeRegistryKey = "Software\\Zenku\\ZenkuPinyin";

// A folder is the install folder when it holds this file.
inline constexpr std::string_view kInstallMarker = "ZenkuPinyin";
inline constexpr std::string_view kStandardInstallFolder = "/opt/zenku/ZenkuPinyin";

// Text of a string value of the input method's key; empty when the hive, key or value is missing
// or the value is not a string. Expandable strings come back unexpanded.
std::u16string ReadRegistryString(RegistryRoot root, std::u16string_view valueName);

// The folder that holds kInstallMarker: the "exePath" value, the standard folder or this
// program's own folder, the first that qualifies. When none does, the best guess: this program's
// folder if it qualified earlier in the process, else "exePath" if set, else this program's
// folder, else the standard folder.
std::filesystem::path GetInstallFolder();

// The "AppData" value, else $XDG_DATA_HOME/Zenku/ZenkuPinyin; created with its parents when
// missing. Kept for the process once found; empty (and tried again on the next call) when
// neither source gives a folder.
std::filesystem::path GetUserDataFolder();

// The built-in pass phrase the input method encrypts "/Common/ProxyPassword" with, and the one
// DecryptBytes uses when a caller gives none.
inline constexpr std::u16string_view kProxyPassPhrase =
    u"gjjvc_xufblmn_{4B3U4D76-4C6E-9g40-K4D5-8E1L7F5O7M50}";
inline constexpr std::u16string_view kDefaultPassPhrase = u"Vexa Cipher ";

// The stored value is hexadecimal text, four digits per UTF-16 code unit of the RC4 ciphertext
// (1 to 3 trailing characters are ignored; the ciphertext ends at the first zero unit). The key
// is the MD5 digest of the first half of the pass phrase's UTF-16LE bytes. Empty on any failure,
// including a group of four that is not hexadecimal. The result is a secret: never log it.
std::u16string DecryptProxyPassword(std::u16string_view stored, std::u16string_view passPhrase);

// The same with ProxyPassPhrase().
std::u16string DecryptProxyPassword(std::u16string_view stored);

// The pass phrase of "/Common/ProxyPassword": the "ProxyPassPhrase" string value from the user
// hive, else the machine hive, else kProxyPassPhrase. A secret: never logged.
std::u16string ProxyPassPhrase();

// RC4-decrypts length bytes of cipher into out (capacity bytes). False for a null buffer, a zero
// length or capacity, or capacity < length. An empty pass phrase means kDefaultPassPhrase.
bool DecryptBytes(std::size_t capacity, const std::uint8_t* cipher, std::size_t length,
                  std::uint8_t* out, std::u16string_view passPhrase);

// The key for the statistics file: the "StatisticsKey" string value (16 ASCII characters) from
// the user hive, else the machine hive, else the collector's built-in key. A value of another
// shape is ignored with a logged failure (the value itself is never logged).
stats::AesKey StatisticsKey();

// The process-wide statistics module, made on first use with the user data folder and
// StatisticsKey(). For the dialog's thread.
stats::CReportWork& StatisticsModule();

} // namespace glyphor::config
