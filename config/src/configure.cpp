/*
 * Stores the input method's settings under keys that begin with "/", spread over three ini files.
 * These are default.ini in the install folder and user.ini in a per-account folder under Account,
 * both in section Default, and common.ini in the user data folder, section Common, for keys that
 * begin with "/Common". In direct mode every read goes to the files; in cached mode Load fills
 * values_, attributes_ and the two key sets under mapsMutex_, and reads come from memory. Writes
 * change the file and then, in cached mode, the maps, all under writeMutex_. The Set methods also
 * call the change listener, and the Store methods do not.
 */
#include "glyphor/config/configure.h"

#include "configure_p.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/folders.h"
#include "glyphor/platform/ini_profile.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

namespace glyphor::config {
namespace fs = std::filesystem;
using platform::utf16ToUtf8;

namespace detail {

// Any key whose text begins with "/Common" matches, including a name such as "/Commonplace", and
// such keys go to common.ini.
bool isCommonKey(std::u16string_view key) {
    return key.starts_with(u"/Common");
}

bool isValidKey(std::u16string_view key) {
    // At least one character must follow the slash, so "/" by itself is not a key.
    return key.size() >= 2 && key.front() == u'/';
}

// Escapes so that a value stays on one ini line and an unescaped "@" can only separate attributes.
// Example: a@b\c becomes a\@b\\c.
std::u16string escapeValue(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'@':
            out += u"\\@";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        case u'\t':
            out += u"\\t";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Skips one leading "@", takes the value up to the first unescaped "@", then splits the rest on
// "@". Example: @x\@y@42@z gives the value "x@y" and the attributes "42" and "z".
StoredValue parseStoredValue(std::u16string_view stored) {
    StoredValue result;
    if (stored.starts_with(u'@')) {
        stored.remove_prefix(1);
    }
    std::size_t i = 0;
    for (; i < stored.size(); ++i) {
        const char16_t c = stored[i];
        if (c == u'@') {
            break;
        }
        if (c != u'\\') {
            result.value += c;
            continue;
        }
        if (++i == stored.size()) {
            return result; // a backslash at the end ends the value, and the entry
        }
        switch (stored[i]) {
        case u't':
            result.value += u'\t';
            break;
        case u'n':
            result.value += u'\n';
            break;
        case u'r':
            result.value += u'\r';
            break;
        default:
            result.value += stored[i]; // "@", "\" and any other character stand for themselves
        }
    }
    // Each "@" opens an attribute that runs to the next "@". A trailing "@" yields one empty
    // attribute, which is how the common-value wrapping is read back.
    while (i < stored.size()) {
        const std::size_t next = stored.find(u'@', i + 1);
        const std::size_t end = next == std::u16string_view::npos ? stored.size() : next;
        result.attributes.emplace_back(stored.substr(i + 1, end - i - 1));
        i = end;
    }
    return result;
}

std::u16string storedCommonValue(std::u16string_view text) {
    std::u16string escaped = escapeValue(text);
    // The ini reader takes blanks off both ends of a value and removes enclosing quotes; the
    // leading and closing "@" (an empty attribute) keep such a text whole, and every reader of
    // the format skips them.
    const bool blankEnd = !escaped.empty() && (escaped.front() == u' ' || escaped.back() == u' ');
    const bool quoted = escaped.size() >= 2 && escaped.front() == escaped.back() &&
                        (escaped.front() == u'"' || escaped.front() == u'\'');
    // Example: " a" becomes "@ a@", which parses back to the value " a" plus one empty attribute,
    // while "abc" is stored unchanged.
    return blankEnd || quoted ? u"@" + escaped + u"@" : escaped;
}

std::u16string storedUserValue(std::u16string_view text,
                               const std::vector<std::u16string>& attributes) {
    // A user value always begins with "@". Example: the text on with the attribute 42 is stored as
    // @on@42.
    std::u16string stored = u"@" + escapeValue(text);
    for (const auto& attribute : attributes) {
        stored += u'@';
        stored += attribute;
    }
    return stored;
}

namespace {

bool isSpace(char16_t c) {
    // Counts the space and the characters from tab through carriage return, which is the set that
    // isspace gives in the C locale.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

} // namespace

// Reads the way atoi does: leading blanks, an optional sign, then digits up to the first
// non-digit. The value is capped at 2^32 while digits accumulate, so a long run of digits cannot
// overflow long long, and it is then clamped to int. Examples: "  -12abc" gives -12 and
// "99999999999" gives INT_MAX.
int leadingInt(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = std::min<long long>(value * 10 + (text[i] - u'0'), 1LL << 32);
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::optional<int> parseConfigInt(std::u16string_view text) {
    const int value = leadingInt(text);
    // A 0 result is accepted only for the exact text "0", so "", "abc", "00" and " 0" all fail.
    // Other numbers accept trailing text, so "12abc" gives 12.
    if (value == 0 && text != u"0") {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> parseConfigBool(std::u16string_view text) {
    auto equalsNoCase = [&](std::u16string_view word) {
        return text.size() == word.size() &&
               std::equal(text.begin(), text.end(), word.begin(), [](char16_t a, char16_t b) {
                   // Only ASCII capitals are folded, so "TRUE" and "False" match while "yes" and
                   // "1" do not.
                   return (a >= u'A' && a <= u'Z' ? a + 32 : a) == b;
               });
    };
    if (equalsNoCase(u"true")) {
        return true;
    }
    if (equalsNoCase(u"false")) {
        return false;
    }
    return std::nullopt;
}

std::u16string decimalText(long long value) {
    return platform::utf8ToUtf16(std::to_string(value));
}

namespace {

// Empty parts are kept: an empty text gives one empty part, and "a||b" split on "||" gives a and
// b.
std::vector<std::u16string_view> split(std::u16string_view text, std::u16string_view separator) {
    std::vector<std::u16string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::u16string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + separator.size());
    }
}

struct AccountRecord {
    std::u16string_view name;
    std::u16string_view loginMethod;
    std::u16string_view folder;
    std::u16string_view userId;
};

} // namespace

// Records are separated by "||" and their fields by ",": name, an unread field, login method,
// folder, user id. A non-empty user id is matched first; otherwise the name and login method must
// both match, with "account" as the default method. No match, or a match with an empty folder,
// falls back to the active account name. Example: the record bob,x,phone,f1,77 with user id 77
// gives f1.
std::u16string matchAccountFolder(const AccountKeys& keys) {
    std::vector<AccountRecord> records;
    for (std::u16string_view entry : split(keys.records, u"||")) {
        const auto fields = split(entry, u",");
        // fields[0] always exists, because split returns at least one part.
        if (fields.size() <= 2) {
            // An entry from before accounts had login methods: the name is the folder.
            records.push_back({fields[0], u"account", fields[0], {}});
        } else {
            records.push_back({fields[0], fields[2], fields.size() > 3 ? fields[3] : u"",
                               fields.size() > 4 ? fields[4] : u""});
        }
    }
    const AccountRecord* match = nullptr;
    if (!keys.userId.empty()) {
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const AccountRecord& r) { return r.userId == keys.userId; });
        match = it == records.end() ? nullptr : &*it;
    }
    if (match == nullptr) {
        const std::u16string_view method =
            keys.loginBy.empty() ? std::u16string_view(u"account") : keys.loginBy;
        auto it = std::find_if(records.begin(), records.end(), [&](const AccountRecord& r) {
            return r.name == keys.activedAccount && r.loginMethod == method;
        });
        match = it == records.end() ? nullptr : &*it;
    }
    if (match == nullptr || match->folder.empty()) {
        return keys.activedAccount;
    }
    return std::u16string(match->folder);
}

// Rejects empty, ".", ".." and any name that holds "/" or NUL, so the account folder is always a
// single child of Account.
bool isPlainFolderName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
}

bool isSecretKey(std::u16string_view key) {
    // Lowercases ASCII letters of the UTF-8 text only. Example: "/Common/ProxyPassword" is a
    // secret key.
    std::string folded = utf16ToUtf8(key);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return folded.find("password") != std::string::npos ||
           folded.find("secret") != std::string::npos;
}

std::string loggableValue(std::u16string_view key, std::u16string_view value) {
    return isSecretKey(key) ? std::string("<hidden>") : utf16ToUtf8(value);
}

} // namespace detail

namespace {

// Always NUL-terminated. The length is kept apart, so embedded NULs survive the copy.
std::unique_ptr<char16_t[]> copyText(std::u16string_view text) {
    auto out = std::make_unique<char16_t[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), out.get());
    out[text.size()] = u'\0';
    return out;
}

std::int32_t length32(std::u16string_view text) {
    // Lengths above INT32_MAX are clamped to it.
    return static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
}

} // namespace

ConfigValue::ConfigValue(std::u16string_view valueText, std::optional<std::u16string_view> timeText)
    : value(copyText(valueText))
    , valueLength(length32(valueText)) {
    if (timeText) {
        time = copyText(*timeText);
        timeLength = length32(*timeText);
    }
}

ConfigValue::ConfigValue(const ConfigValue& other)
    : valueLength(other.valueLength)
    , timeLength(other.timeLength) {
    if (other.value) {
        // Only blocks the source holds are copied, so a null block stays null and keeps the
        // source's length.
        value = copyText(other.valueText());
    }
    if (other.time) {
        time = copyText(*other.timeText());
    }
}

ConfigValue& ConfigValue::operator=(const ConfigValue& other) {
    if (this != &other) {
        *this = ConfigValue(other);
    }
    return *this;
}

std::u16string_view ConfigValue::valueText() const {
    // A null block reads as an empty view.
    return value ? std::u16string_view(value.get(), static_cast<std::size_t>(valueLength))
                 : std::u16string_view();
}

std::optional<std::u16string_view> ConfigValue::timeText() const {
    if (!time) {
        return std::nullopt;
    }
    return std::u16string_view(time.get(), static_cast<std::size_t>(timeLength));
}

ConfigFolders ConfigFolders::environment() {
    return ConfigFolders{GetInstallFolder, GetUserDataFolder};
}

namespace {

// The fallback that user and default reads use to tell a missing key from an empty value.
constexpr std::u16string_view kNotFound = u"NotFound";
// The starting size in characters, doubled each time a section does not fit.
constexpr std::size_t kSectionBufferChars = 12000;

std::string u8(std::u16string_view text) {
    return utf16ToUtf8(text);
}

// Nothing may throw out of the store: a failure (memory, mostly) becomes a false result.
template <typename Body> bool guarded(const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        stats::Log(stats::kLogFailure, "Configure", "%s failed: %s", what, e.what());
        return false;
    }
}

// A typed read: the text through PARSE; OUT changes only when both the read and the parse succeed.
template <typename T, typename Parse>
bool readParsed(IConfigureBase& store, const char16_t* key, T& out, Parse&& parse) {
    std::u16string value;
    if (!store.GetString(key, value)) {
        return false;
    }
    const std::optional<T> parsed = parse(value);
    if (!parsed) {
        return false;
    }
    out = *parsed;
    return true;
}

// The input method retries its profile calls when Windows reports a sharing violation. Here a
// reader never conflicts with a writer (files are replaced whole) and writers queue on the
// file's lock, so each call is made once.
namespace IniUtil {

std::u16string readString(const fs::path& file, std::u16string_view section,
                          std::u16string_view key, std::u16string_view fallback) {
    // Reads no more than platform::kProfileStringChars characters.
    return platform::getProfileString(section, key, fallback, file, platform::kProfileStringChars);
}

// The entries of SECTION, NUL-separated; false for a missing file or section or an empty one.
bool readSection(const fs::path& file, std::u16string_view section, std::u16string& entries) {
    std::size_t size = kSectionBufferChars;
    for (;;) {
        std::u16string buffer(size, u'\0');
        const std::size_t n = platform::getProfileSection(section, buffer, file);
        if (n == 0) {
            return false;
        }
        // A result of exactly size - 2 is taken to mean a truncated section, so the read retries
        // with twice the room, for example 24000 after 12000.
        if (n != size - 2) {
            buffer.resize(n);
            entries = std::move(buffer);
            return true;
        }
        // Did not fit. The file is read whole beforehand and bounded, so this ends.
        size *= 2;
    }
}

bool writeString(const fs::path& file, std::u16string_view section, std::u16string_view key,
                 std::u16string_view value) {
    const Result<void> written = platform::writeProfileString(section, key, value, file);
    if (!written) {
        stats::Log(stats::kLogFailure, "UtilityLib;IniUtil", "write failed, error: %s, %s",
                   errorKindName(written.error().kind), written.error().message.c_str());
        return false;
    }
    return true;
}

} // namespace IniUtil

} // namespace

// When no clock is given, the process-wide clock is used. Cached mode loads at construction, and
// the outcome of default.ini's load is kept in loaded_.
CConfigure::CConfigure(ConfigMode mode, ConfigFolders folders, IClockInst* clock)
    : mode_(mode)
    , folders_(std::move(folders))
    , clock_(clock != nullptr ? clock : &GetClockInst()) {
    if (mode_ == ConfigMode::Cached) {
        loaded_ = Load();
    }
}

CConfigure::~CConfigure() = default;

fs::path CConfigure::DefaultIniPath() const {
    // Empty when there is no folder provider or it gives no folder, and callers treat the empty
    // path as having no file.
    const fs::path folder = folders_.installFolder ? folders_.installFolder() : fs::path();
    return folder.empty() ? fs::path() : folder / "default.ini";
}

fs::path CConfigure::CommonIniPath() const {
    const fs::path folder = folders_.userDataFolder ? folders_.userDataFolder() : fs::path();
    return folder.empty() ? fs::path() : folder / "common.ini";
}

fs::path CConfigure::UserIniPath() const {
    // The account keys come through readValue, so in cached mode they come from memory and in
    // direct mode from common.ini.
    return userIniPath([this](const char16_t* key) {
        std::u16string value;
        return readValue(key, value) ? value : std::u16string();
    });
}

// Creates Account and the account's folder when they are missing. Any failure gives an empty path,
// which callers treat as having no user file, and an empty account name uses ".common".
fs::path CConfigure::userIniPath(const Reader& common) const {
    const fs::path data = folders_.userDataFolder ? folders_.userDataFolder() : fs::path();
    if (data.empty()) {
        return {};
    }
    const fs::path base = data / "Account";
    if (auto made = platform::createFolders(base); !made) {
        stats::Log(stats::kLogFailure, "Configure", "%s", made.error().message.c_str());
        return {};
    }
    detail::AccountKeys keys{common(u"/Common/activedAccount"), common(u"/Common/Records"),
                             common(u"/Common/loginby"), common(u"/Common/userid")};
    std::u16string account = detail::matchAccountFolder(keys);
    if (account.empty()) {
        account = u".common";
    } else if (!detail::isPlainFolderName(account)) {
        stats::Log(stats::kLogFailure, "Configure",
                   "account folder %s is not a plain folder name; user settings unavailable",
                   u8(account).c_str());
        return {};
    }
    const fs::path folder = base / u8(account);
    std::error_code ec;
    // The folder is checked again after create_directory fails, so a folder that appears between
    // the two calls still counts.
    if (!fs::is_directory(folder, ec) && !fs::create_directory(folder, ec) &&
        !fs::is_directory(folder, ec)) {
        stats::Log(stats::kLogFailure, "Configure", "cannot create %s: %s", folder.c_str(),
                   ec.message().c_str());
        return {};
    }
    return folder / "user.ini";
}

std::int32_t CConfigure::now() const {
    std::int32_t time = 0;
    // GetTime's result is ignored, so the time is 0 only if the clock leaves it unset.
    clock_->GetTime(time);
    return time;
}

bool CConfigure::directRead(std::u16string_view key, std::u16string& value) const {
    std::u16string raw;
    if (detail::isCommonKey(key)) {
        // A missing common key reads as empty, and the read still succeeds.
        const fs::path common = CommonIniPath();
        raw = common.empty() ? std::u16string() : IniUtil::readString(common, u"Common", key, u"");
    } else {
        const fs::path user = UserIniPath();
        // With no user file, the read goes straight to default.ini.
        raw = user.empty() ? std::u16string(kNotFound)
                           : IniUtil::readString(user, u"Default", key, kNotFound);
        if (raw == kNotFound) {
            const fs::path defaults = DefaultIniPath();
            if (!defaults.empty()) {
                raw = IniUtil::readString(defaults, u"Default", key, kNotFound);
            }
        }
        if (raw == kNotFound) {
            return false;
        }
    }
    // Only the value is returned, and any attributes are dropped.
    value = detail::parseStoredValue(raw).value;
    return true;
}

bool CConfigure::cachedRead(std::u16string_view key, std::u16string& value) const {
    std::shared_lock lock(mapsMutex_);
    auto it = values_.find(std::u16string(key));
    if (it == values_.end()) {
        return false;
    }
    value = it->second;
    return true;
}

bool CConfigure::readValue(std::u16string_view key, std::u16string& value) const {
    return mode_ == ConfigMode::Direct ? directRead(key, value) : cachedRead(key, value);
}

// out changes only when the read succeeds, and a thrown failure reads as a missing key.
bool CConfigure::GetString(const char16_t* key, std::u16string& out) {
    if (key == nullptr) {
        return false;
    }
    std::u16string value;
    if (!guarded("read", [&] { return readValue(key, value); })) {
        return false;
    }
    out = std::move(value);
    return true;
}

bool CConfigure::GetStringUtf8(const char16_t* key, std::string& out) {
    std::u16string value;
    if (!GetString(key, value)) {
        return false;
    }
    out = utf16ToUtf8(value);
    return true;
}

bool CConfigure::GetInt(const char16_t* key, int& out) {
    return readParsed(*this, key, out, detail::parseConfigInt);
}

bool CConfigure::GetBool(const char16_t* key, bool& out) {
    return readParsed(*this, key, out, detail::parseConfigBool);
}

bool CConfigure::write(const char16_t* key, std::u16string text, bool notify) {
    if (key == nullptr) {
        return false;
    }
    std::optional<std::u16string> time;
    // time is set only for user keys, so a listener sees a time only for those.
    const bool written = guarded("write", [&] { return writeFile(key, text, time); });
    if (!written) {
        return false;
    }
    if (notify) {
        std::lock_guard lock(changeListenerMutex_);
        if (changeListener_) {
            // A failure thrown by the listener is logged and swallowed, and the write still
            // returns true.
            guarded("change listener", [&] {
                ConfigValue record(text,
                                   time ? std::optional<std::u16string_view>(*time) : std::nullopt);
                // A copy, so that the listener may replace itself while it runs.
                ConfigChangeListener listener = changeListener_;
                listener(key, record);
                return true;
            });
        }
    }
    return true;
}

bool CConfigure::writeFile(const char16_t* key, const std::u16string& text,
                           std::optional<std::u16string>& time) {
    const std::u16string_view name(key);
    // The value is logged as <hidden> for keys that name a password or a secret.
    stats::Log(stats::kLogNotice, "Configure", "write config: (%s,%s)", u8(name).c_str(),
               detail::loggableValue(name, text).c_str());
    if (!detail::isValidKey(name)) {
        stats::Log(stats::kLogFailure, "Configure", "%s is no key: it must begin with \"/\"",
                   u8(name).c_str());
        return false;
    }
    // The file and, in cached mode, the memory change together: two writers of one key must not
    // leave the memory with one value and the file with the other.
    std::lock_guard writing(writeMutex_);
    const bool common = detail::isCommonKey(name);
    bool written = false;
    if (common) {
        const fs::path file = CommonIniPath();
        written = !file.empty() &&
                  IniUtil::writeString(file, u"Common", name, detail::storedCommonValue(text));
    } else {
        const fs::path file = UserIniPath();
        // Attribute 0 of a user value is always the write time from the clock, in decimal.
        time = detail::decimalText(now());
        // Attributes after the time belong to other parts of the input method: carried along.
        std::vector<std::u16string> attributes{*time};
        if (mode_ == ConfigMode::Cached) {
            // In cached mode the carried attributes come from memory, as Load, ApplyChange or
            // SetTimeAttr last left them.
            std::shared_lock lock(mapsMutex_);
            auto it = attributes_.find(std::u16string(name));
            if (it != attributes_.end() && it->second.size() > 1) {
                attributes.insert(attributes.end(), it->second.begin() + 1, it->second.end());
            }
        } else if (!file.empty()) {
            // Read whole: the attributes follow the value, past where a read buffer would cut.
            const std::u16string current =
                platform::getProfileString(u"Default", name, u"", file, SIZE_MAX);
            auto stored = detail::parseStoredValue(current);
            if (stored.attributes.size() > 1) {
                attributes.insert(attributes.end(), stored.attributes.begin() + 1,
                                  stored.attributes.end());
            }
        }
        written = !file.empty() && IniUtil::writeString(file, u"Default", name,
                                                        detail::storedUserValue(text, attributes));
    }
    if (!written) {
        return false;
    }
    // Memory changes only after the file write succeeds, so a failed write leaves both as they
    // were.
    if (mode_ == ConfigMode::Cached) {
        std::unique_lock lock(mapsMutex_);
        const std::u16string keyText(name);
        values_[keyText] = text;
        (common ? commonKeys_ : userKeys_).insert(keyText);
        if (!common) {
            auto& list = attributes_[keyText];
            if (list.empty()) {
                list.emplace_back();
            }
            list[0] = *time;
        }
    }
    return true;
}

bool CConfigure::SetString(const char16_t* key, const char16_t* value) {
    // A null value fails without reaching write. The Store methods below differ only in not
    // calling the change listener.
    return value != nullptr && write(key, value, true);
}

bool CConfigure::SetStringUtf8(const char16_t* key, const char* value) {
    return value != nullptr && write(key, platform::utf8ToUtf16(value), true);
}

bool CConfigure::SetInt(const char16_t* key, int value) {
    return write(key, detail::decimalText(value), true);
}

bool CConfigure::SetBool(const char16_t* key, bool value) {
    return write(key, value ? u"true" : u"false", true);
}

bool CConfigure::StoreString(const char16_t* key, const char16_t* value) {
    return value != nullptr && write(key, value, false);
}

bool CConfigure::StoreStringUtf8(const char16_t* key, const char* value) {
    return value != nullptr && write(key, platform::utf8ToUtf16(value), false);
}

bool CConfigure::StoreInt(const char16_t* key, int value) {
    return write(key, detail::decimalText(value), false);
}

bool CConfigure::StoreBool(const char16_t* key, bool value) {
    return write(key, value ? u"true" : u"false", false);
}

// Later loads overwrite earlier values of the same key in values_, so user.ini wins over
// common.ini, which wins over default.ini. Keys from default.ini join neither key set, so only
// kEnumerateAll lists them.
bool CConfigure::loadFile(const fs::path& file, std::u16string_view section, FileRole role) {
    stats::Log(stats::kLogTrace, "Configure", "Append confs from %s", file.c_str());
    if (file.empty()) {
        return false;
    }
    std::u16string entries;
    if (!IniUtil::readSection(file, section, entries)) {
        stats::Log(stats::kLogTrace, "Configure", "conf file %s read Section failed.",
                   file.c_str());
        return false;
    }
    std::u16string_view rest = entries;
    while (!rest.empty()) {
        const std::size_t end = rest.find(u'\0');
        const std::u16string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
        const std::size_t equals = entry.find(u'=');
        // Entries with no "=", or with an empty name, are skipped.
        if (equals == 0 || equals == std::u16string_view::npos) {
            continue;
        }
        const std::u16string name(entry.substr(0, equals));
        if (!detail::isValidKey(name)) {
            continue;
        }
        detail::StoredValue stored = detail::parseStoredValue(entry.substr(equals + 1));
        stats::Log(stats::kLogTrace, "Configure", "add (%s,%s) to hashmap", u8(name).c_str(),
                   detail::loggableValue(name, stored.value).c_str());
        values_[name] = std::move(stored.value);
        if (role == FileRole::Common) {
            commonKeys_.insert(name);
        } else if (role == FileRole::User) {
            userKeys_.insert(name);
            // Attributes are kept only for user.ini, and those in default.ini are ignored.
            if (!stored.attributes.empty()) {
                attributes_[name] = std::move(stored.attributes);
            }
        }
    }
    return true;
}

bool CConfigure::Load() {
    if (mode_ == ConfigMode::Direct) {
        return true;
    }
    return guarded("Load", [&] { return loadAll(); });
}

// Only default.ini's load decides the result, and failures of the other two files are ignored. The
// account lookup reads values_ directly because the exclusive lock is held here, and cachedRead
// would try to take a shared lock on the same mutex.
bool CConfigure::loadAll() {
    std::unique_lock lock(mapsMutex_);
    values_.clear();
    attributes_.clear();
    commonKeys_.clear();
    userKeys_.clear();
    const bool result = loadFile(DefaultIniPath(), u"Default", FileRole::Defaults);
    loadFile(CommonIniPath(), u"Common", FileRole::Common);
    // The account keys come from what the first two files gave.
    const fs::path user = userIniPath([this](const char16_t* key) {
        auto it = values_.find(key);
        return it == values_.end() ? std::u16string() : it->second;
    });
    loadFile(user, u"Default", FileRole::User);
    return result;
}

// Reads from the files even in cached mode, then updates only the value. A key missing from the
// files returns false and leaves memory as it was, and attributes are not refreshed.
bool CConfigure::RefreshKey(const char16_t* key) {
    if (key == nullptr) {
        return false;
    }
    return guarded("RefreshKey", [&] {
        std::u16string value;
        if (!directRead(key, value)) {
            return false;
        }
        if (mode_ == ConfigMode::Cached) {
            std::unique_lock lock(mapsMutex_);
            values_[key] = std::move(value);
            (detail::isCommonKey(key) ? commonKeys_ : userKeys_).insert(key);
        }
        return true;
    });
}

bool CConfigure::ApplyChange(const char16_t* key, const ConfigValue* value) {
    if (key == nullptr) {
        return false;
    }
    // Direct mode holds nothing in memory, so there is nothing to update and the call succeeds.
    if (mode_ == ConfigMode::Direct) {
        return true;
    }
    // A record with no value block is rejected, while one without a time leaves the attributes
    // untouched.
    if (value == nullptr || !value->value) {
        return false;
    }
    return guarded("ApplyChange", [&] { return applyToMaps(key, *value); });
}

bool CConfigure::applyToMaps(const char16_t* key, const ConfigValue& value) {
    const std::u16string name(key);
    stats::Log(stats::kLogNotice, "Configure", "update config:(%s,%s)", u8(name).c_str(),
               detail::loggableValue(name, value.valueText()).c_str());
    std::unique_lock lock(mapsMutex_);
    values_[name] = std::u16string(value.valueText());
    (detail::isCommonKey(name) ? commonKeys_ : userKeys_).insert(name);
    if (auto time = value.timeText()) {
        stats::Log(stats::kLogNotice, "Configure", "update config's time attr: (%s,%s)",
                   u8(name).c_str(), u8(*time).c_str());
        auto& list = attributes_[name];
        if (list.empty()) {
            list.emplace_back();
        }
        // Only attribute 0, the time, is replaced, and the attributes after it are kept.
        list[0] = std::u16string(*time);
    }
    return true;
}

// Does nothing and always succeeds, and Reserved2 does the same.
bool CConfigure::Reserved1(const char16_t*) {
    return true;
}

bool CConfigure::Reserved2(const char16_t* key) {
    return Reserved1(key);
}

bool CConfigure::SetChangeListener(ConfigChangeListener listener) {
    std::lock_guard lock(changeListenerMutex_);
    changeListener_ = std::move(listener);
    return true;
}

bool CConfigure::SetReloadListener(ConfigReloadListener listener) {
    std::lock_guard lock(reloadListenerMutex_);
    reloadListener_ = std::move(listener);
    return true;
}

bool CConfigure::ClearChangeListener() {
    return SetChangeListener(nullptr);
}

bool CConfigure::ClearReloadListener() {
    return SetReloadListener(nullptr);
}

// On success the caller owns out, an array of count ConfigEntry allocated with new[]. Every
// failure leaves out null and count 0, and so does direct mode.
bool CConfigure::Enumerate(ConfigEntry*& out, int& count, int scope) {
    out = nullptr;
    count = 0;
    if (mode_ == ConfigMode::Direct) {
        return false;
    }
    return guarded("Enumerate", [&] { return enumerate(out, count, scope); });
}

bool CConfigure::enumerate(ConfigEntry*& out, int& count, int scope) const {
    std::vector<std::pair<const std::u16string*, const std::u16string*>> picked;
    // The picked pointers point into the maps, so every copy is made before this lock is released.
    std::shared_lock lock(mapsMutex_);
    if (scope == kEnumerateAll) {
        for (const auto& [key, value] : values_) {
            picked.emplace_back(&key, &value);
        }
    } else if (scope == kEnumerateCommon || scope == kEnumerateUser) {
        for (const auto& key : scope == kEnumerateCommon ? commonKeys_ : userKeys_) {
            if (auto it = values_.find(key); it != values_.end()) {
                picked.emplace_back(&it->first, &it->second);
            }
        }
    } else {
        return false;
    }
    // No matching entries counts as a failure.
    if (picked.empty()) {
        return false;
    }
    auto entries = std::make_unique<ConfigEntry[]>(picked.size());
    for (std::size_t i = 0; i < picked.size(); ++i) {
        entries[i].key = copyText(*picked[i].first);
        entries[i].keyLength = length32(*picked[i].first);
        entries[i].value = copyText(*picked[i].second);
        entries[i].valueLength = length32(*picked[i].second);
    }
    count = static_cast<int>(picked.size());
    out = entries.release();
    return true;
}

// Always returns true, even in direct mode and even when the attribute cannot be written.
bool CConfigure::SetTimeAttr(const char16_t* key, int time) {
    if (key != nullptr && mode_ == ConfigMode::Cached) {
        guarded("SetTimeAttr", [&] { return setTimeAttr(key, time); });
    }
    return true;
}

bool CConfigure::setTimeAttr(const char16_t* key, int time) {
    const std::u16string name(key);
    std::vector<std::u16string> attributes;
    {
        std::unique_lock lock(mapsMutex_);
        auto& list = attributes_[name];
        if (list.empty()) {
            list.emplace_back();
        }
        list[0] = detail::decimalText(time);
        attributes = list;
    }
    std::u16string value;
    // The file is rewritten only when the key has a value. A /Common key is written in the user
    // form too, so common.ini then holds "@value@time".
    if (GetString(key, value) && detail::isValidKey(name)) {
        const bool common = detail::isCommonKey(name);
        const fs::path file = common ? CommonIniPath() : UserIniPath();
        if (!file.empty()) {
            IniUtil::writeString(file, common ? u"Common" : u"Default", name,
                                 detail::storedUserValue(value, attributes));
        }
    }
    return true;
}

bool CConfigure::GetTimeAttr(const char16_t* key, int& out) {
    out = 0;
    if (key == nullptr || mode_ == ConfigMode::Direct) {
        return false;
    }
    std::shared_lock lock(mapsMutex_);
    auto it = attributes_.find(key);
    if (it == attributes_.end() || it->second.empty()) {
        return false;
    }
    // Non-numeric text reads as 0 and the call still returns true.
    out = detail::leadingInt(it->second[0]);
    return true;
}

bool CConfigure::IsDirectMode() {
    return mode_ == ConfigMode::Direct;
}

} // namespace glyphor::config
