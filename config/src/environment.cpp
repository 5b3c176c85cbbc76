/*
 * Finds the install folder and the user's data folder, reads settings from the user and machine
 * registry hives, decrypts the stored proxy password and builds the statistics module. The install
 * and data folders are cached process-wide under mutexes. The data folder is retried on each call
 * until one is found, and the statistics module is rebuilt in place while it still has no data
 * folder. A proxy password goes from hexadecimal text through decodeHexUnits to little-endian
 * bytes. DecryptBytes then derives an MD5 key from the pass phrase and runs rc4 over them, and the
 * result is read back as UTF-16 up to the first zero unit.
 */
#include "glyphor/config/environment.h"

#include "environment_p.h"
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace glyphor::config {
namespace fs = std::filesystem;

namespace detail {

namespace {

// A folder qualifies only when it is non-empty and holds the install marker file; an error from
// exists counts as missing.
bool qualifies(const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && fs::exists(folder / kInstallMarker, ec);
}

} // namespace

// Folders holding the marker win in the order registry, standard, module. When none has it, a
// module folder remembered from an earlier call beats the plain fallbacks, which prefer a
// non-empty registry value, then the module folder, then the standard one. Example: the registry
// value is empty, the standard folder has no marker and the module folder has one, so the module
// folder is returned and remembered.
fs::path chooseInstallFolder(const InstallCandidates& candidates,
                             std::optional<fs::path>& rememberedModule) {
    if (qualifies(candidates.registry)) {
        return candidates.registry;
    }
    if (qualifies(candidates.standard)) {
        return candidates.standard;
    }
    if (qualifies(candidates.module)) {
        rememberedModule = candidates.module;
        return candidates.module;
    }
    if (rememberedModule) {
        return *rememberedModule;
    }
    if (!candidates.registry.empty()) {
        return candidates.registry;
    }
    if (!candidates.module.empty()) {
        return candidates.module;
    }
    return candidates.standard;
}

fs::path userDataFolderFrom(std::u16string_view registryValue, const fs::path& dataHome) {
    if (!registryValue.empty()) {
        // The registry value is taken as the folder itself, with no subfolder appended.
        return fs::path(platform::utf16ToUtf8(registryValue));
    }
    if (dataHome.empty()) {
        return {};
    }
    return dataHome / "Zenku" / "ZenkuPinyin";
}

std::optional<std::u16string> decodeHexUnits(std::u16string_view stored) {
    std::u16string units;
    // Only whole groups are read, so a trailing group of fewer than four characters is ignored.
    // Example: "00410042" gives the units 0x41 and 0x42.
    for (std::size_t group = 0; group + 4 <= stored.size(); group += 4) {
        // Anything beyond ASCII becomes a byte no digit is, never one cut down to a digit.
        std::string digits(4, '?');
        for (std::size_t i = 0; i < 4; ++i) {
            const char16_t unit = stored[group + i];
            if (unit < 0x80) {
                digits[i] = static_cast<char>(unit);
            }
        }
        const std::optional<std::uint16_t> value = platform::parseNumber<std::uint16_t>(digits, 16);
        if (!value) {
            return std::nullopt;
        }
        // A zero unit ends the text, so groups after it are never checked for being hexadecimal.
        if (*value == 0) {
            break;
        }
        units += static_cast<char16_t>(*value);
    }
    return units;
}

// RC4: the key schedule permutes s by the key bytes, then each output byte is the input byte XORed
// with the next keystream byte. keyLength must be non-zero because of i % keyLength. The same call
// both encrypts and decrypts.
void rc4(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* in, std::size_t length,
         std::uint8_t* out) {
    std::array<std::uint8_t, 256> s{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::uint8_t>(i);
    }
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        j = static_cast<std::uint8_t>(j + s[i] + key[i % keyLength]);
        std::swap(s[i], s[j]);
    }
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    for (std::size_t n = 0; n < length; ++n) {
        a = static_cast<std::uint8_t>(a + 1);
        b = static_cast<std::uint8_t>(b + s[a]);
        std::swap(s[a], s[b]);
        out[n] = in[n] ^ s[static_cast<std::uint8_t>(s[a] + s[b])];
    }
}

} // namespace detail

namespace {

class Environment {
public:
    fs::path userDataFolder() {
        std::lock_guard lock(mutex_);
        // An empty result is not cached, so every call retries until a folder is found. A
        // non-empty folder is cached even when creating it failed.
        if (userDataFolder_.empty()) {
            fs::path folder = detail::userDataFolderFrom(
                ReadRegistryString(RegistryRoot::User, u"AppData"), platform::userDataHome());
            std::error_code ec;
            if (!folder.empty() && !fs::exists(folder, ec)) {
                if (auto made = platform::createFolders(folder); !made) {
                    stats::LogNoModule(stats::kLogFailure, "GetUserDataFolder: %s",
                                       made.error().message.c_str());
                }
            }
            userDataFolder_ = folder;
        }
        return userDataFolder_;
    }

private:
    std::mutex mutex_;
    fs::path userDataFolder_;
};

Environment& environment() {
    // The object is allocated once and never deleted, so it can still be used while static objects
    // are destroyed at exit.
    static Environment* instance = new Environment;
    return *instance;
}

} // namespace

std::u16string ReadRegistryString(RegistryRoot root, std::u16string_view valueName) try {
    platform::RegistryHive hive(platform::registryHivePath(root));
    auto found = hive.lookup(kImeRegistryKey, platform::utf16ToUtf8(valueName));
    if (!found) {
        // A hive that is there but cannot be used (a FIFO, a folder, a huge file) counts as
        // empty; the name of the value, not its text, is logged.
        stats::LogNoModule(stats::kLogFailure, "ReadRegistryString: %s",
                           found.error().message.c_str());
        return {};
    }
    const std::optional<platform::RegistryValue>& value = *found;
    // A missing value and a DWORD value both read as empty text.
    if (!value || value->type == platform::RegistryType::Dword) {
        return {};
    }
    return platform::utf8ToUtf16(value->text);
} catch (const std::exception& e) {
    stats::LogNoModule(stats::kLogFailure, "ReadRegistryString: %s", e.what());
    return {};
}

fs::path GetInstallFolder() {
    static std::mutex mutex;
    static std::optional<fs::path> rememberedModule;
    // The candidates are read before the lock is taken, so the registry and folder lookups run
    // without holding the mutex; only the choice and the remembered module are guarded.
    detail::InstallCandidates candidates{
        platform::utf16ToUtf8(ReadRegistryString(RegistryRoot::Machine, u"exePath")),
        fs::path(kStandardInstallFolder), platform::moduleFolder()};
    std::lock_guard lock(mutex);
    return detail::chooseInstallFolder(candidates, rememberedModule);
}

fs::path GetUserDataFolder() {
    return environment().userDataFolder();
}

bool DecryptBytes(std::size_t capacity, const std::uint8_t* cipher, std::size_t length,
                  std::uint8_t* out, std::u16string_view passPhrase) {
    // out must have room for at least length bytes. Null buffers or an empty input fail without
    // touching out.
    if (cipher == nullptr || out == nullptr || length == 0 || capacity == 0 || capacity < length) {
        return false;
    }
    // The pass phrase ends at its first NUL. An empty phrase, including one that starts with NUL,
    // is replaced by the default phrase.
    passPhrase = passPhrase.substr(0, passPhrase.find(u'\0'));
    if (passPhrase.empty()) {
        passPhrase = kDefaultPassPhrase;
    }
    // The input method hashes a byte count equal to the number of characters, so only the first
    // half of the UTF-16LE bytes enter the key; existing passwords depend on that.
    std::vector<std::uint8_t> phraseBytes;
    for (char16_t unit : passPhrase) {
        phraseBytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        phraseBytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    const std::optional<platform::crypto::Md5Digest> key = platform::crypto::md5(
        std::string_view(reinterpret_cast<const char*>(phraseBytes.data()), passPhrase.size()));
    if (!key) {
        return false;
    }
    // Decrypting into a separate buffer means out is written only after the whole keystream pass
    // is done.
    std::vector<std::uint8_t> plain(length);
    detail::rc4(key->data(), key->size(), cipher, length, plain.data());
    std::copy(plain.begin(), plain.end(), out);
    return true;
}

std::u16string DecryptProxyPassword(std::u16string_view stored, std::u16string_view passPhrase) {
    if (stored.empty()) {
        return {};
    }
    auto units = detail::decodeHexUnits(stored);
    if (!units) {
        stats::LogNoModule(stats::kLogFailure,
                           "DecryptProxyPassword: the stored password is not hexadecimal text");
        return {};
    }
    std::vector<std::uint8_t> cipher;
    for (char16_t unit : *units) {
        // Each unit is split low byte first, so the cipher is the units' little-endian bytes.
        cipher.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        cipher.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    // The two extra zero bytes past the plaintext make sure the loop below meets a zero unit.
    // Example: two units give four cipher bytes and an out of six bytes, so at most two plain
    // characters are read.
    std::vector<std::uint8_t> out(cipher.size() + 2, 0);
    if (!DecryptBytes(out.size(), cipher.data(), cipher.size(), out.data(), passPhrase)) {
        return {};
    }
    std::u16string plain;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        auto unit = static_cast<char16_t>(out[i] | (out[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        plain += unit;
    }
    return plain;
}

namespace {

// A setting's text: the user hive's value, else the machine hive's; empty when neither has one.
std::u16string userElseMachineSetting(std::u16string_view name) {
    // An empty user value falls through to the machine hive just as a missing one does.
    for (RegistryRoot root : {RegistryRoot::User, RegistryRoot::Machine}) {
        std::u16string text = ReadRegistryString(root, name);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

} // namespace

std::u16string ProxyPassPhrase() {
    std::u16string text = userElseMachineSetting(u"ProxyPassPhrase");
    // When neither hive sets a pass phrase, kProxyPassPhrase is used. DecryptBytes would only
    // replace an empty phrase, and it uses kDefaultPassPhrase instead.
    return text.empty() ? std::u16string(kProxyPassPhrase) : text;
}

std::u16string DecryptProxyPassword(std::u16string_view stored) {
    return DecryptProxyPassword(stored, ProxyPassPhrase());
}

stats::AesKey StatisticsKey() {
    const std::u16string text = userElseMachineSetting(u"StatisticsKey");
    if (text.empty()) {
        return stats::defaultStatisticsKey();
    }
    // A text that statisticsKeyFromText rejects is logged and replaced by the default key, so this
    // call never fails.
    if (auto key = stats::statisticsKeyFromText(platform::utf16ToUtf8(text))) {
        return *key;
    }
    stats::LogNoModule(stats::kLogFailure,
                       "StatisticsKey setting is not 16 ASCII characters; using the built-in key");
    return stats::defaultStatisticsKey();
}

stats::CReportWork& StatisticsModule() {
    // Never destroyed, like the other process-wide objects: a record made while the process
    // ends still finds it. Remade only while no user data folder could be found.
    static std::mutex mutex;
    static stats::CReportWork* module = nullptr;
    static bool hasFolder = false;
    std::lock_guard lock(mutex);
    if (module == nullptr || !hasFolder) {
        stats::CReportWork::Options options;
        options.userDataFolder = GetUserDataFolder();
        options.key = StatisticsKey();
        hasFolder = !options.userDataFolder.empty();
        // Assigning the rebuilt module in place, rather than allocating a new one, keeps
        // references returned by earlier calls pointing at the live object.
        if (module == nullptr) {
            module = new stats::CReportWork(std::move(options));
        } else {
            *module = stats::CReportWork(std::move(options));
        }
    }
    return *module;
}

} // namespace glyphor::config
