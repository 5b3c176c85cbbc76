#include "glyphor/cloud/storage_settings.h"

#include "glyphor/platform/ini_profile.h"
#include "glyphor/platform/text.h"

namespace glyphor::cloud {
namespace {

// A non-empty value of key in the "default" section replaces target; true when it did.
bool replaceFrom(const std::filesystem::path& file, std::string_view key, std::string& target) {
    const std::u16string section = platform::utf8ToUtf16(kSettingsSection);
    const std::u16string value =
        platform::getProfileString(section, platform::utf8ToUtf16(key), u"", file);
    if (value.empty()) {
        return false;
    }
    target = platform::utf16ToLocal(value);
    return true;
}

} // namespace

StorageCredentials LoadStorageCredentials(const std::filesystem::path& resourceFolder,
                                          const std::filesystem::path& userDataFolder) {
    StorageCredentials credentials{std::string(kDefaultAccessKey), std::string(kDefaultSecretKey),
                                   std::string(kDefaultHost), false};
    // Each file replaces what it sets; returns whether that included the host.
    const auto apply = [&credentials](const std::filesystem::path& folder, std::string_view name) {
        if (folder.empty()) {
            return false;
        }
        const auto file = folder / name;
        replaceFrom(file, kAccessKeyName, credentials.access_key);
        replaceFrom(file, kSecretKeyName, credentials.secret_key);
        return replaceFrom(file, kHostName, credentials.host);
    };
    apply(resourceFolder, kStorageSettingsFile);
    credentials.host_overridden = apply(userDataFolder, kDebugSettingsFile);
    return credentials;
}

} // namespace glyphor::cloud
