#pragma once

#include "glyphor/config/clock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The input method's layered settings store over its three ini files:
//   "default.ini" in the install folder, section "Default": product defaults, never written;
//   "common.ini" in the user data folder, section "Common": every key whose first seven
//       characters are "/Common" (case-sensitive);
//   "user.ini" in <user data folder>/Account/<account folder>, section "Default": every other
//       key, for the signed-in account (".common" when there is none).
// Keys are wide texts "/Section/Key" stored whole as the entry name. Values are stored escaped
// ("@", "\", TAB, LF, CR as "\@", "\\", "\t", "\n", "\r"); user keys get a leading "@" and, after
// the value, "@" + the time of the last write (seconds since 1970 UTC, clock-corrected) and any
// further "@" attributes. The files belong to the input method and are shared with its other
// processes: every write holds the file's lock for its read-modify-write and replaces the file
// atomically (glyphor/platform/ini_profile.h).
namespace glyphor::config {

// A change record handed to listeners. The four fields keep their order; copying copies both
// texts. `time` is null when the change has no time attribute (common keys).
struct ConfigValue {
    std::unique_ptr<char16_t[]> value; // NUL-terminated; null only in a record without a value
    std::int32_t valueLength = 0;      // in UTF-16 code units
    std::unique_ptr<char16_t[]> time;  // NUL-terminated decimal seconds, or null
    std::int32_t timeLength = 0;

    ConfigValue() = default;
    ConfigValue(std::u16string_view valueText, std::optional<std::u16string_view> timeText);
    ConfigValue(const ConfigValue& other);
    ConfigValue& operator=(const ConfigValue& other);
    ConfigValue(ConfigValue&&) noexcept = default;
    ConfigValue& operator=(ConfigValue&&) noexcept = default;

    std::u16string_view valueText() const;
    std::optional<std::u16string_view> timeText() const;
};

// One element of an enumeration; the caller releases the array through the configuration
// instance (FreeEnumeration).
struct ConfigEntry {
    std::unique_ptr<char16_t[]> key;
    std::int32_t keyLength = 0;
    std::unique_ptr<char16_t[]> value;
    std::int32_t valueLength = 0;
};

// Scopes of Enumerate.
inline constexpr int kEnumerateCommon = 1;
inline constexpr int kEnumerateUser = 2;
inline constexpr int kEnumerateAll = 3;

using ConfigChangeListener = std::function<void(const char16_t* key, ConfigValue& value)>;
using ConfigReloadListener = std::function<void()>;

enum class ConfigMode {
    Cached, // the three files are loaded at construction and by Load; reads come from memory
    Direct, // nothing is held; every read goes to the files
};

// Where the files lie; each is asked on every use. By default the input method's install folder
// and user data folder (glyphor/config/environment.h).
struct ConfigFolders {
    std::function<std::filesystem::path()> installFolder;
    std::function<std::filesystem::path()> userDataFolder;

    static ConfigFolders environment();
};

// Keys are NUL-terminated UTF-16 texts; a null key or value fails. The order of the virtual
// operations is part of the interface: keep it.
class IConfigureBase {
public:
    virtual ~IConfigureBase() = default;

    // Write and tell the change listener.
    virtual bool SetString(const char16_t* key, const char16_t* value) = 0;
    virtual bool SetStringUtf8(const char16_t* key, const char* value) = 0;
    virtual bool SetInt(const char16_t* key, int value) = 0;
    virtual bool SetBool(const char16_t* key, bool value) = 0;
    // Write without telling anyone.
    virtual bool StoreString(const char16_t* key, const char16_t* value) = 0;
    virtual bool StoreStringUtf8(const char16_t* key, const char* value) = 0;
    virtual bool StoreInt(const char16_t* key, int value) = 0;
    virtual bool StoreBool(const char16_t* key, bool value) = 0;
    // On failure the out argument is left as it was.
    virtual bool GetInt(const char16_t* key, int& out) = 0;
    virtual bool GetString(const char16_t* key, std::u16string& out) = 0;
    virtual bool GetStringUtf8(const char16_t* key, std::string& out) = 0;
    virtual bool GetBool(const char16_t* key, bool& out) = 0;
    virtual bool RefreshKey(const char16_t* key) = 0;
    virtual bool ApplyChange(const char16_t* key, const ConfigValue* value) = 0;
    virtual bool Load() = 0;
    virtual bool Reserved1(const char16_t* key) = 0;
    virtual bool Reserved2(const char16_t* key) = 0;
    virtual bool SetChangeListener(ConfigChangeListener listener) = 0;
    virtual bool SetReloadListener(ConfigReloadListener listener) = 0;
    virtual bool ClearChangeListener() = 0;
    virtual bool ClearReloadListener() = 0;
    virtual bool Enumerate(ConfigEntry*& out, int& count, int scope) = 0;
    virtual bool SetTimeAttr(const char16_t* key, int time) = 0;
    virtual bool GetTimeAttr(const char16_t* key, int& out) = 0;
    virtual bool IsDirectMode() = 0;
};

class CConfigure final : public IConfigureBase {
public:
    // CLOCK gives the time attribute of user-key writes; it must outlive the store (null: the
    // process-wide clock). A cached store loads the files here.
    explicit CConfigure(ConfigMode mode, ConfigFolders folders = ConfigFolders::environment(),
                        IClockInst* clock = nullptr);
    ~CConfigure() override;
    CConfigure(const CConfigure&) = delete;
    CConfigure& operator=(const CConfigure&) = delete;

    bool SetString(const char16_t* key, const char16_t* value) override;
    bool SetStringUtf8(const char16_t* key, const char* value) override;
    bool SetInt(const char16_t* key, int value) override;
    bool SetBool(const char16_t* key, bool value) override;
    bool StoreString(const char16_t* key, const char16_t* value) override;
    bool StoreStringUtf8(const char16_t* key, const char* value) override;
    bool StoreInt(const char16_t* key, int value) override;
    bool StoreBool(const char16_t* key, bool value) override;
    bool GetInt(const char16_t* key, int& out) override;
    bool GetString(const char16_t* key, std::u16string& out) override;
    bool GetStringUtf8(const char16_t* key, std::string& out) override;
    bool GetBool(const char16_t* key, bool& out) override;
    bool RefreshKey(const char16_t* key) override;
    bool ApplyChange(const char16_t* key, const ConfigValue* value) override;
    bool Load() override;
    bool Reserved1(const char16_t* key) override;
    bool Reserved2(const char16_t* key) override;
    bool SetChangeListener(ConfigChangeListener listener) override;
    bool SetReloadListener(ConfigReloadListener listener) override;
    bool ClearChangeListener() override;
    bool ClearReloadListener() override;
    bool Enumerate(ConfigEntry*& out, int& count, int scope) override;
    bool SetTimeAttr(const char16_t* key, int time) override;
    bool GetTimeAttr(const char16_t* key, int& out) override;
    bool IsDirectMode() override;

    // Whether the load at construction read "default.ini" (cached mode; true in direct mode).
    bool loaded() const { return loaded_; }

    // The three files, as they are computed on every use. The user file's folder is made when
    // missing; empty when there is no user data folder or the account names no usable folder.
    std::filesystem::path DefaultIniPath() const;
    std::filesystem::path CommonIniPath() const;
    std::filesystem::path UserIniPath() const;

private:
    using Reader = std::function<std::u16string(const char16_t* key)>;
    // Which key set a loaded file's keys join.
    enum class FileRole { Defaults, Common, User };

    bool write(const char16_t* key, std::u16string text, bool notify);
    bool writeFile(const char16_t* key, const std::u16string& text,
                   std::optional<std::u16string>& time);
    bool loadAll();
    bool applyToMaps(const char16_t* key, const ConfigValue& change);
    bool enumerate(ConfigEntry*& out, int& count, int scope) const;
    bool setTimeAttr(const char16_t* key, int time);
    bool readValue(std::u16string_view key, std::u16string& value) const;
    bool directRead(std::u16string_view key, std::u16string& value) const;
    bool cachedRead(std::u16string_view key, std::u16string& value) const;
    std::filesystem::path userIniPath(const Reader& common) const;
    bool loadFile(const std::filesystem::path& file, std::u16string_view section, FileRole role);
    std::int32_t now() const;

    const ConfigMode mode_;
    const ConfigFolders folders_;
    IClockInst* const clock_;
    bool loaded_ = true;

    // Cached mode only. Reads of the maps share the lock; every change holds it alone.
    mutable std::shared_mutex mapsMutex_;
    std::mutex writeMutex_; // one write (file, then memory) at a time
    std::unordered_map<std::u16string, std::u16string> values_;
    std::unordered_map<std::u16string, std::vector<std::u16string>> attributes_;
    std::set<std::u16string> commonKeys_;
    std::set<std::u16string> userKeys_;

    // Recursive, so that a listener may replace itself.
    std::recursive_mutex changeListenerMutex_;
    ConfigChangeListener changeListener_;
    std::recursive_mutex reloadListenerMutex_;
    ConfigReloadListener reloadListener_;
};

} // namespace glyphor::config
