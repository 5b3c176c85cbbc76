/*
 * Tests CConfigure, the settings store that layers a defaults file, a common file and a
 * per-account user file, in direct mode and in cached mode. The ConfigureTest fixture builds every
 * store over the folders of a ConfigFolderFixture and a FixedClock, so the time attributes that
 * writes add are predictable. LayeredFiles writes the three layers first. The tests check which
 * layer each key reads from, the exact bytes written, escape round trips, account folder choice,
 * typed reads, missing files, refresh and applied changes, the change listener, and proxy keys
 * read through CConfigureInst. Free tests cover detail::parseStoredValue and
 * detail::matchAccountFolder directly.
 */
#include "config_files.h"
#include "configure_p.h"
#include "glyphor/config/configure.h"
#include "glyphor/config/configure_inst.h"
#include "glyphor/platform/ini_profile.h"

#include <gtest/gtest.h>
#include <string>

namespace glyphor::config {
namespace {
namespace fs = std::filesystem;
using platform::testing::readBytes;
using testing::ConfigFolderFixture;
using testing::FixedClock;
using testing::windowsIni;

std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

class ConfigureTest : public ::testing::Test {
protected:
    ConfigFolderFixture files_;
    // Every user value written in these tests carries this time as its first attribute, as in
    // "@red\\@home@1500000000@keep".
    FixedClock clock_{1500000000};

    // Each call builds a new store over the same folders and clock, so a second store reads only
    // what the first left in the files, as another process would.
    CConfigure store(ConfigMode mode) { return CConfigure(mode, files_.folders(), &clock_); }

    // The out value is seeded with "<unchanged>" so a call that succeeds without writing it still
    // shows. A false return maps to "<failed>", which lets the case tables hold values and
    // failures in one string column.
    static std::u16string get(CConfigure& store, const char16_t* key) {
        std::u16string value = u"<unchanged>";
        return store.GetString(key, value) ? value : u"<failed>";
    }
};

// The three layers as the input method leaves them: defaults, shared settings with the
// account records, and the signed-in account's own file.
class LayeredFiles : public ConfigureTest {
protected:
    // The common file escapes the '@' in the proxy server as "\\@". Its account record maps alice,
    // login method "account" and user id 42 to the folder alice_dir, so the user file is written
    // there.
    void SetUp() override {
        files_.write(files_.defaultIni(), u"[Default]\r\n"
                                          u"/Skin/Name=@blue\r\n"
                                          u"/Dict/Size=@10\r\n"
                                          u"/Common/FromDefault=1\r\n");
        files_.write(files_.commonIni(), u"[Common]\r\n"
                                         u"/Common/ProxyServer=proxy\\@corp\r\n"
                                         u"/Common/activedAccount=alice\r\n"
                                         u"/Common/Records=alice,,account,alice_dir,42||bob\r\n"
                                         u"/Common/userid=42\r\n");
        files_.write(files_.userIni("alice_dir"), kUserText);
    }

    // /Skin/Name carries the time 1400000000 and one more attribute, "keep". The three "dropped"
    // lines have keys that are not of the "/Group/Name" form: no leading slash, a bare slash, and
    // an empty key. Writes leave them in the file untouched, and Enumerate never lists them.
    static constexpr std::u16string_view kUserText = u"[Default]\r\n"
                                                     u"/Skin/Name=@green@1400000000@keep\r\n"
                                                     u"Skin=dropped\r\n"
                                                     u"/=dropped\r\n"
                                                     u"=dropped\r\n";
};

TEST_F(LayeredFiles, DirectModeReadsEachKeyFromItsLayer) {
    CConfigure direct = store(ConfigMode::Direct);
    // The store finds alice_dir through the record whose user id matches /Common/userid=42.
    EXPECT_EQ(direct.UserIniPath(), files_.userIni("alice_dir"));
    struct Case {
        const char16_t* key;
        std::u16string_view expected;
    };
    // "proxy\\@corp" in the common file reads as "proxy@corp" because the backslash escape is
    // removed. Direct mode reads a missing common key as an empty string with success, but fails
    // for a key missing from every layer.
    const Case cases[] = {
        {u"/Skin/Name", u"green"}, // the account's file before the defaults
        {u"/Dict/Size", u"10"},    // only in the defaults
        {u"/Common/ProxyServer", u"proxy@corp"},
        {u"/Common/FromDefault", u""}, // common keys never come from the defaults here
        {u"/Common/Missing", u""},     // a missing common key reads as empty
        {u"/Nowhere/Key", u"<failed>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.key));
        EXPECT_EQ(get(direct, c.key), c.expected);
    }
    // count starts at 5 to show that a failed Enumerate still resets it to 0 and leaves entries
    // null.
    ConfigEntry* entries = nullptr;
    int count = 5;
    EXPECT_FALSE(direct.Enumerate(entries, count, kEnumerateAll));
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(LayeredFiles, CachedModeLayersAllThreeFiles) {
    CConfigure cached = store(ConfigMode::Cached);
    EXPECT_TRUE(cached.loaded());
    EXPECT_EQ(get(cached, u"/Skin/Name"), u"green");
    EXPECT_EQ(get(cached, u"/Dict/Size"), u"10");
    // Unlike direct mode, the cached store merges the defaults into common keys.
    EXPECT_EQ(get(cached, u"/Common/FromDefault"), u"1") << "cached mode counts them";
    // A common key missing from every layer fails here, while direct mode returns it as empty.
    EXPECT_EQ(get(cached, u"/Common/Missing"), u"<failed>");
    int time = 0;
    // The time is the first attribute after the value: "@green@1400000000@keep" gives 1400000000,
    // and "keep" is ignored.
    EXPECT_TRUE(cached.GetTimeAttr(u"/Skin/Name", time));
    EXPECT_EQ(time, 1400000000);
    // "@10" has no attributes, so the call fails and sets time to 0, overwriting the 1400000000
    // left from the line before.
    EXPECT_FALSE(cached.GetTimeAttr(u"/Dict/Size", time));
    EXPECT_EQ(time, 0);

    struct Scope {
        int scope;
        std::set<std::u16string> keys;
    };
    // The common scope leaves out /Common/FromDefault because only the defaults file holds it. The
    // user scope lists only the key from the account's file.
    const Scope scopes[] = {
        {kEnumerateAll,
         {u"/Skin/Name", u"/Dict/Size", u"/Common/FromDefault", u"/Common/ProxyServer",
          u"/Common/activedAccount", u"/Common/Records", u"/Common/userid"}},
        {kEnumerateCommon,
         {u"/Common/ProxyServer", u"/Common/activedAccount", u"/Common/Records",
          u"/Common/userid"}},
        {kEnumerateUser, {u"/Skin/Name"}},
    };
    // This instance is used only to hand back the arrays that Enumerate allocates.
    CConfigureInst releaser(files_.folders(), &clock_);
    for (const Scope& s : scopes) {
        SCOPED_TRACE(s.scope);
        ConfigEntry* entries = nullptr;
        int count = 0;
        ASSERT_TRUE(cached.Enumerate(entries, count, s.scope));
        std::set<std::u16string> keys;
        for (int i = 0; i < count; ++i) {
            // Entries carry a pointer and an explicit length, so each string is built from
            // keyLength and valueLength rather than from a terminator.
            const std::u16string key(entries[i].key.get(),
                                     static_cast<std::size_t>(entries[i].keyLength));
            keys.insert(key);
            if (key == u"/Skin/Name") {
                EXPECT_EQ(std::u16string(entries[i].value.get(),
                                         static_cast<std::size_t>(entries[i].valueLength)),
                          u"green");
            }
        }
        EXPECT_EQ(keys, s.keys);
        EXPECT_FALSE(releaser.FreeEnumeration(entries));
        EXPECT_EQ(entries, nullptr);
    }
    ConfigEntry* entries = nullptr;
    int count = 0;
    EXPECT_FALSE(cached.Enumerate(entries, count, 4));
}

TEST_F(LayeredFiles, WritesGiveExactlyTheExpectedBytes) {
    for (ConfigMode mode : {ConfigMode::Direct, ConfigMode::Cached}) {
        SCOPED_TRACE(mode == ConfigMode::Direct ? "direct" : "cached");
        // SetUp runs again on each pass so the cached pass starts from the original files, not
        // from what the direct pass wrote.
        SetUp();
        CConfigure s = store(mode);
        // In the user file, "red@home" becomes "@red\\@home@1500000000@keep": the value gets a
        // leading '@' and its inner '@' is escaped. The clock's time replaces 1400000000, and
        // "keep" is carried along. A new user key such as /Dict/Order gets only the time.
        ASSERT_TRUE(s.SetString(u"/Skin/Name", u"red@home"));
        ASSERT_TRUE(s.SetString(u"/Dict/Order", u"a\\b\tc"));
        ASSERT_TRUE(s.SetString(u"/Common/ProxyServer", u"a@b"));
        ASSERT_TRUE(s.SetInt(u"/Common/ProxyPort", -8080));
        ASSERT_TRUE(s.SetString(u"/Common/Padded", u" x "));
        // The time after the value is the clock's; the attribute after it is carried along.
        EXPECT_EQ(readBytes(files_.userIni("alice_dir")),
                  windowsIni(u"[Default]\r\n"
                             u"/Skin/Name=@red\\@home@1500000000@keep\r\n"
                             u"Skin=dropped\r\n"
                             u"/=dropped\r\n"
                             u"=dropped\r\n"
                             u"/Dict/Order=@a\\\\b\\tc@1500000000\r\n"));
        // Common values get no time attribute, and their '@' is escaped without a leading '@'. A
        // value with outer spaces, " x ", is wrapped as "@ x @" so the spaces survive.
        EXPECT_EQ(readBytes(files_.commonIni()),
                  windowsIni(u"[Common]\r\n"
                             u"/Common/ProxyServer=a\\@b\r\n"
                             u"/Common/activedAccount=alice\r\n"
                             u"/Common/Records=alice,,account,alice_dir,42||bob\r\n"
                             u"/Common/userid=42\r\n"
                             u"/Common/ProxyPort=-8080\r\n"
                             u"/Common/Padded=@ x @\r\n"));
        // The defaults file stays the same even though /Skin/Name was also set there.
        EXPECT_EQ(readBytes(files_.defaultIni()),
                  windowsIni(u"[Default]\r\n/Skin/Name=@blue\r\n/Dict/Size=@10\r\n"
                             u"/Common/FromDefault=1\r\n"))
            << "the defaults are never written";
    }
}

TEST_F(ConfigureTest, EveryEscapedCharacterReadsBackInBothModesAndBothFiles) {
    // The values include empty text, '@' alone and doubled, a trailing backslash, non-ASCII text,
    // outer spaces and quotes. Each one must survive the escaping in both the common and the user
    // file.
    const std::u16string_view values[] = {
        u"@",          u"\\",  u"\t",    u"\n", u"\r",      u"a@b\\c\td\ne\rf",
        u"\\@",        u"@@",  u"end\\", u"",   u"中文 值", u" spaced ",
        u"\"quoted\"", u"'q'", u"@ @",
    };
    for (ConfigMode mode : {ConfigMode::Direct, ConfigMode::Cached}) {
        for (const char16_t* key : {u"/Common/Value", u"/User/Value"}) {
            for (std::u16string_view value : values) {
                SCOPED_TRACE(narrow(key) + " = " + narrow(value) +
                             (mode == ConfigMode::Direct ? " direct" : " cached"));
                // A new writer is built for each value, so every round trip starts from what is
                // already on disk.
                CConfigure writer = store(mode);
                ASSERT_TRUE(writer.SetString(key, std::u16string(value).c_str()));
                EXPECT_EQ(get(writer, key), value);
                // And as another process would find it in the file.
                CConfigure reader = store(mode);
                EXPECT_EQ(get(reader, key), value);
            }
        }
    }
}

TEST(StoredValue, ParsesEscapesAndAttributes) {
    struct Case {
        std::u16string_view stored;
        std::u16string_view value;
        std::vector<std::u16string> attributes;
    };
    const Case cases[] = {
        {u"", u"", {}},
        {u"@", u"", {}},
        {u"abc", u"abc", {}},
        {u"@abc", u"abc", {}},
        {u"@a\\@b@1400000000", u"a@b", {u"1400000000"}},
        {u"@v@1@x@", u"v", {u"1", u"x", u""}},
        {u"@@1", u"", {u"1"}},
        {u"a\\qb", u"aqb", {}},
        {u"abc\\", u"abc", {}},
        {u"\\t\\n\\r\\\\", u"\t\n\r\\", {}},
        {u"@@abc", u"", {u"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.stored));
        detail::StoredValue parsed = detail::parseStoredValue(c.stored);
        EXPECT_EQ(parsed.value, c.value);
        EXPECT_EQ(parsed.attributes, c.attributes);
    }
    // This is the inverse for user values: the '@' in the value is escaped, a leading '@' is
    // added, and each attribute follows after an '@'.
    EXPECT_EQ(detail::storedUserValue(u"a@b", {u"1400000000"}), u"@a\\@b@1400000000");
}

TEST(AccountMatching, PicksTheRecordsFolder) {
    const std::u16string records = u"alice,,account,alice_dir,42||bob";
    struct Case {
        const char* what;
        detail::AccountKeys keys;
        std::u16string_view folder;
    };
    // Records are split on "||" and fields on ','. Field 3 is the login method, field 4 the folder
    // and field 5 the user id. With id 42, alice's record gives alice_dir even with no name. Id 7
    // matches nothing, so the name alice picks the same record. bob's record has a name only, so
    // it gives the name itself. A login method of "phone" against "account" rejects the record,
    // and the name "alice" is used as the folder.
    const Case cases[] = {
        {"user id", {u"", records, u"", u"42"}, u"alice_dir"},
        {"old-style entry by name", {u"bob", records, u"", u""}, u"bob"},
        {"user id that matches nothing falls back to the name",
         {u"alice", records, u"", u"7"},
         u"alice_dir"},
        {"login method must match", {u"alice", records, u"phone", u""}, u"alice"},
        {"record without folder gives the account name",
         {u"carol", u"carol,x,account,,9", u"", u""},
         u"carol"},
        {"fields after the fifth are ignored",
         {u"", u"dave,x,wx,dave_dir,5,extra,more", u"", u"5"},
         u"dave_dir"},
        {"case matters", {u"Alice", records, u"", u""}, u"Alice"},
        {"no account", {u"", records, u"", u""}, u""},
        {"no records", {u"erin", u"", u"", u""}, u"erin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detail::matchAccountFolder(c.keys), c.folder);
    }
}

TEST_F(ConfigureTest, UserFileFolderFollowsTheAccount) {
    CConfigure direct = store(ConfigMode::Direct);
    // With no common file there is no active account, so the user file goes to the ".common"
    // folder, which is created.
    EXPECT_EQ(direct.UserIniPath(), files_.userIni(".common")) << "no active account";
    EXPECT_TRUE(fs::is_directory(files_.data() / "Account" / ".common"));

    // The user path follows the new account at once. No records exist here, so the name "bob" is
    // the folder.
    ASSERT_TRUE(direct.SetString(u"/Common/activedAccount", u"bob"));
    EXPECT_EQ(direct.UserIniPath(), files_.userIni("bob"));

    // An account name that is not one plain folder must not lead outside "Account".
    for (const char16_t* hostile : {u"../escape", u"..", u"a/b"}) {
        SCOPED_TRACE(narrow(hostile));
        ASSERT_TRUE(direct.SetString(u"/Common/activedAccount", hostile));
        EXPECT_EQ(direct.UserIniPath(), fs::path());
        EXPECT_FALSE(direct.SetString(u"/User/Key", u"v"));
        EXPECT_EQ(get(direct, u"/User/Key"), u"<failed>");
    }
    EXPECT_FALSE(fs::exists(files_.data() / "escape"));
    // An empty user path must not turn into a user.ini directly under the data folder.
    EXPECT_FALSE(fs::exists(files_.data() / "user.ini"));
}

TEST_F(ConfigureTest, TypedValues) {
    CConfigure direct = store(ConfigMode::Direct);
    struct IntCase {
        std::u16string_view text;
        bool ok;
        int value;
    };
    // Leading blanks and a sign are accepted, and digits stop at the first non-digit ("12abc"
    // gives 12). "00", "-0" and empty text fail. Values out of range clamp to INT_MAX or INT_MIN.
    const IntCase ints[] = {
        {u"0", true, 0},
        {u"00", false, 0},
        {u"abc", false, 0},
        {u"12abc", true, 12},
        {u" \t-5", true, -5},
        {u"+7", true, 7},
        {u"", false, 0},
        {u"-0", false, 0},
        {u"99999999999", true, INT_MAX},
        {u"-99999999999", true, INT_MIN},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(narrow(c.text));
        // Each case rewrites the common file behind the store, and the direct store sees the
        // rewrite on its next read.
        ASSERT_TRUE(
            platform::writeProfileString(u"Common", u"/Common/N", c.text, files_.commonIni()));
        int out = 4242;
        EXPECT_EQ(direct.GetInt(u"/Common/N", out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 4242) << "a failed read leaves the out argument";
    }
    struct BoolCase {
        std::u16string_view text;
        bool ok;
        bool value;
    };
    // Only "true" and "false" in any letter case are accepted; "1" and "yes" fail.
    const BoolCase bools[] = {{u"TRUE", true, true},   {u"false", true, false},
                              {u"FaLsE", true, false}, {u"1", false, false},
                              {u"yes", false, false},  {u"", false, false}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(narrow(c.text));
        ASSERT_TRUE(
            platform::writeProfileString(u"Common", u"/Common/B", c.text, files_.commonIni()));
        bool out = true;
        EXPECT_EQ(direct.GetBool(u"/Common/B", out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.value);
        }
    }

    ASSERT_TRUE(direct.SetInt(u"/User/Count", -7));
    ASSERT_TRUE(direct.SetBool(u"/User/On", true));
    // The UTF-8 input is stored as text that GetString returns as u"中文", and GetStringUtf8 gives
    // back the same bytes.
    ASSERT_TRUE(direct.SetStringUtf8(u"/User/Name", "\xE4\xB8\xAD\xE6\x96\x87"));
    int count = 0;
    bool on = false;
    std::string name;
    EXPECT_TRUE(direct.GetInt(u"/User/Count", count));
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(direct.GetBool(u"/User/On", on));
    EXPECT_TRUE(on);
    EXPECT_EQ(get(direct, u"/User/On"), u"true");
    EXPECT_EQ(get(direct, u"/User/Name"), u"中文");
    EXPECT_TRUE(direct.GetStringUtf8(u"/User/Name", name));
    EXPECT_EQ(name, "\xE4\xB8\xAD\xE6\x96\x87");

    // Keys the files cannot hold, and null arguments.
    EXPECT_FALSE(direct.SetString(u"NoSlash", u"v"));
    EXPECT_FALSE(direct.SetString(u"/", u"v"));
    EXPECT_FALSE(direct.SetString(u"/A=B", u"v"));
    EXPECT_FALSE(direct.SetString(nullptr, u"v"));
    EXPECT_FALSE(direct.SetString(u"/User/Key", nullptr));
    EXPECT_FALSE(direct.GetInt(nullptr, count));
}

TEST_F(ConfigureTest, SectionBeyondTheFirstBufferIsLoadedWhole) {
    std::u16string text = u"[Common]\r\n";
    // Each line is about 35 characters, so 1000 lines pass 26000. Reading the first key and the
    // last key shows that the section was not cut at a buffer boundary.
    for (int i = 0; i < 1000; ++i) {
        text += u"/Common/Key" + detail::decimalText(i) + u"=value number " +
                detail::decimalText(i) + u"\r\n";
    }
    // Twice past the first buffer of 12000 characters.
    ASSERT_GT(text.size(), 12000u * 2 + 2000u);
    files_.write(files_.commonIni(), text);
    // A defaults file is written because without one the cached store does not load.
    files_.write(files_.defaultIni(), u"[Default]\r\n/A/b=1\r\n");
    CConfigure cached = store(ConfigMode::Cached);
    EXPECT_EQ(get(cached, u"/Common/Key0"), u"value number 0");
    EXPECT_EQ(get(cached, u"/Common/Key999"), u"value number 999");
}

TEST_F(ConfigureTest, MissingFilesAndFolders) {
    // Nothing on disk: defaults fail to load, reads find nothing, writes make the files.
    CConfigure cached = store(ConfigMode::Cached);
    EXPECT_FALSE(cached.loaded());
    // Calling Load again does not succeed either while the defaults file is still missing.
    EXPECT_FALSE(cached.Load());
    EXPECT_EQ(get(cached, u"/Common/X"), u"<failed>");
    // The cached write creates the common file and updates memory, so the read that follows sees
    // "1".
    EXPECT_TRUE(cached.SetString(u"/Common/X", u"1"));
    EXPECT_EQ(get(cached, u"/Common/X"), u"1");
    EXPECT_EQ(readBytes(files_.commonIni()), windowsIni(u"[Common]\r\n/Common/X=1\r\n"));

    // No user data folder at all: nothing to read or write, and no file lands elsewhere.
    CConfigure homeless(
        ConfigMode::Direct,
        ConfigFolders{[this] { return files_.install(); }, [] { return fs::path(); }}, &clock_);
    // A missing common key reads as empty even with no folder, while the user key fails.
    EXPECT_EQ(get(homeless, u"/Common/X"), u"");
    EXPECT_EQ(get(homeless, u"/User/X"), u"<failed>");
    EXPECT_FALSE(homeless.SetString(u"/Common/X", u"2"));
    EXPECT_FALSE(homeless.SetString(u"/User/X", u"2"));
    // The relative name is checked to show that an empty folder did not send the file to the
    // working folder.
    EXPECT_FALSE(fs::exists("common.ini"));

    // A common file that is a folder: reads as missing, writes fail and leave it.
    fs::remove(files_.commonIni());
    fs::create_directories(files_.commonIni());
    CConfigure direct = store(ConfigMode::Direct);
    EXPECT_EQ(get(direct, u"/Common/X"), u"");
    EXPECT_FALSE(direct.SetString(u"/Common/X", u"3"));
    EXPECT_TRUE(fs::is_directory(files_.commonIni()));
}

TEST_F(ConfigureTest, RefreshApplyAndTimeAttributes) {
    files_.write(files_.defaultIni(), u"[Default]\r\n/A/a=1\r\n");
    files_.write(files_.userIni(), u"[Default]\r\n/A/b=@2@1400000000@x\r\n");
    CConfigure cached = store(ConfigMode::Cached);

    // A change behind the store's back shows after RefreshKey, not before.
    files_.write(files_.userIni(), u"[Default]\r\n/A/b=@20@1400000000@x\r\n/A/c=@3\r\n");
    // The cached store still holds "2" until RefreshKey reloads the key from the file.
    EXPECT_EQ(get(cached, u"/A/b"), u"2");
    EXPECT_TRUE(cached.RefreshKey(u"/A/b"));
    EXPECT_EQ(get(cached, u"/A/b"), u"20");
    // RefreshKey fails for a key the file does not hold, and for a null key.
    EXPECT_FALSE(cached.RefreshKey(u"/A/missing"));
    EXPECT_FALSE(cached.RefreshKey(nullptr));

    // A change from another process: memory only.
    ConfigValue change(u"from elsewhere", u"1600000000");
    EXPECT_TRUE(cached.ApplyChange(u"/A/c", &change));
    EXPECT_EQ(get(cached, u"/A/c"), u"from elsewhere");
    int time = 0;
    EXPECT_TRUE(cached.GetTimeAttr(u"/A/c", time));
    EXPECT_EQ(time, 1600000000);
    ConfigValue noValue;
    // A ConfigValue built with no value is rejected, as is a null one.
    EXPECT_FALSE(cached.ApplyChange(u"/A/c", &noValue));
    EXPECT_FALSE(cached.ApplyChange(u"/A/c", nullptr));

    // The time attribute is rewritten with the others kept.
    EXPECT_TRUE(cached.SetTimeAttr(u"/A/b", 1700000000));
    EXPECT_TRUE(cached.GetTimeAttr(u"/A/b", time));
    EXPECT_EQ(time, 1700000000);
    EXPECT_EQ(readBytes(files_.userIni()),
              windowsIni(u"[Default]\r\n/A/b=@20@1700000000@x\r\n/A/c=@3\r\n"));

    // Direct mode keeps nothing, so these change nothing.
    CConfigure direct = store(ConfigMode::Direct);
    EXPECT_TRUE(direct.ApplyChange(u"/A/b", &change));
    EXPECT_EQ(get(direct, u"/A/b"), u"20");
    // The call reports success but leaves the file as it was, as the bytes below show.
    EXPECT_TRUE(direct.SetTimeAttr(u"/A/b", 5));
    // A failed read still sets time to 0, overwriting the 1700000000 from before.
    EXPECT_FALSE(direct.GetTimeAttr(u"/A/b", time));
    EXPECT_EQ(time, 0);
    EXPECT_EQ(readBytes(files_.userIni()),
              windowsIni(u"[Default]\r\n/A/b=@20@1700000000@x\r\n/A/c=@3\r\n"));
}

TEST_F(ConfigureTest, OnlyTheNotifyingWritesCallTheListener) {
    CConfigure direct = store(ConfigMode::Direct);
    std::vector<std::u16string> seen;
    ASSERT_TRUE(direct.SetChangeListener([&](const char16_t* key, ConfigValue& value) {
        // The file already holds the change.
        EXPECT_EQ(get(direct, key), value.valueText());
        seen.push_back(std::u16string(key) + u"=" + std::u16string(value.valueText()) + u"@" +
                       std::u16string(value.timeText().value_or(u"none")));
    }));
    // StoreString and StoreInt write without calling the listener; SetString and SetBool call it.
    ASSERT_TRUE(direct.StoreString(u"/User/Quiet", u"1"));
    ASSERT_TRUE(direct.StoreInt(u"/Common/Quiet", 1));
    ASSERT_TRUE(direct.SetString(u"/User/Loud", u"2"));
    ASSERT_TRUE(direct.SetBool(u"/Common/Loud", false));
    // The user write reports the clock's time. The common write has no time attribute, so timeText
    // is empty and prints as "none".
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"/User/Loud=2@1500000000",
                                                 u"/Common/Loud=false@none"}));
    ASSERT_TRUE(direct.ClearChangeListener());
    ASSERT_TRUE(direct.SetString(u"/User/Loud", u"3"));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ConfigureTest, ProxyKeysComeBackAsWrittenInDirectMode) {
    // The instance is built on the test folders and clock and must be Init'ed with a mode before
    // use.
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeDirect));
    ASSERT_TRUE(config.GetStore()->IsDirectMode());
    ASSERT_TRUE(config.SetInt(u"/Common/ProxyType", 3));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyServer", u"proxy.corp.example"));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyPort", u"3128"));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyUser", u"DOMAIN\\张三"));
    ASSERT_TRUE(config.SetString(u"/Common/ProxyPassword", u"00a1ff3c"));

    // Read back the way the main dialog reads them, by a fresh instance as another process would.
    CConfigureInst reader(files_.folders(), &clock_);
    ASSERT_TRUE(reader.Init(kConfigModeDirect));
    int type = 1;
    EXPECT_TRUE(reader.GetInt(u"/Common/ProxyType", type));
    EXPECT_EQ(type, 3);
    struct Case {
        const char16_t* key;
        std::u16string_view expected;
    };
    const Case cases[] = {{u"/Common/ProxyServer", u"proxy.corp.example"},
                          {u"/Common/ProxyPort", u"3128"},
                          {u"/Common/ProxyUser", u"DOMAIN\\张三"},
                          {u"/Common/ProxyPassword", u"00a1ff3c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.key));
        std::u16string value;
        // GetConfigString reads through the instance into a std::u16string.
        EXPECT_TRUE(GetConfigString(reader, c.key, value));
        EXPECT_EQ(value, c.expected);
    }
    CIMEBuffer utf8;
    EXPECT_TRUE(reader.GetStringUtf8(u"/Common/ProxyUser", &utf8));
    const void* data = nullptr;
    utf8.GetData(&data);
    // EXPECT_STREQ compares as a C string, so the buffer must hold UTF-8 ending in a NUL.
    EXPECT_STREQ(static_cast<const char*>(data), "DOMAIN\\\xE5\xBC\xA0\xE4\xB8\x89");
    // A null out buffer fails.
    EXPECT_FALSE(reader.GetString(u"/Common/ProxyUser", nullptr));
}

} // namespace
} // namespace glyphor::config
