/*
 * Tests the environment helpers. One group decrypts proxy passwords that the openssl tool
 * encrypted, and another chooses the install folder. Others read string values from registry hives
 * kept as registry.ini files under a root named by an environment variable, and derive the
 * statistics key, the proxy pass phrase and the user data folder from them. The user data folder
 * is kept for the life of the process, so those cases run in child processes. The last test
 * decrypts the statistics report with openssl to check where it was written and which key
 * encrypted it.
 */
#include "byte_files.h"
#include "child_process.h"
#include "environment_p.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/text.h"
#include "run_command.h"
#include "scoped_env.h"
#include "temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glyphor::config {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::readBytes;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;
using platform::testing::utf16le;
using platform::testing::writeBytes;

// A non-zero exit status fails the test, but the output is still returned so the caller can go on.
std::string run(const std::string& command) {
    const platform::testing::CommandOutcome outcome = platform::testing::runCommand(command);
    EXPECT_EQ(outcome.status, 0) << command;
    return outcome.out;
}

// Stores a password the way the input method does, with the openssl tool doing the MD5 and RC4:
// the key is the digest of the first half of the pass phrase's UTF-16LE bytes.
std::u16string storeWithOpenssl(std::u16string_view password, std::u16string_view passPhrase,
                                const fs::path& scratch) {
    Bytes phrase = utf16le(passPhrase);
    // utf16le gives two bytes per unit, so resizing to the unit count keeps the first half of the
    // bytes: a 10-unit phrase gives 20 bytes, and the first 10 are hashed.
    phrase.resize(passPhrase.size());
    writeBytes(scratch / "phrase", phrase);
    // With -r the output line starts with the 32 hex digits of the digest, and these become the
    // RC4 key.
    std::string md5 =
        run(std::string(OPENSSL_COMMAND) + " dgst -md5 -r " + (scratch / "phrase").string())
            .substr(0, 32);
    writeBytes(scratch / "plain", utf16le(password));
    // RC4 comes from openssl's legacy provider, so both providers are named. With -nosalt and -K
    // the key is used as given, with no derivation.
    run(std::string(OPENSSL_COMMAND) + " enc -rc4 -provider legacy -provider default -nosalt -K " +
        md5 + " -in " + (scratch / "plain").string() + " -out " + (scratch / "cipher").string());
    Bytes cipher = readBytes(scratch / "cipher");
    std::u16string stored;
    // Each byte pair is read little-endian and printed as four lowercase hex digits: 0x34 then
    // 0x12 give "1234". The plaintext is UTF-16LE and RC4 keeps its length, so no odd byte is
    // left.
    for (std::size_t i = 0; i + 1 < cipher.size(); i += 2) {
        char group[5];
        std::snprintf(group, sizeof group, "%04x", cipher[i] | (cipher[i + 1] << 8));
        // A zero unit would end the cipher early when read back, as the case "zero unit ends the
        // cipher" shows.
        EXPECT_NE(std::string(group), "0000")
            << "pick another password: its cipher has a zero unit";
        stored += platform::utf8ToUtf16(group);
    }
    return stored;
}

// Only 'a' to 'f' are raised ('a' - 32 is 'A'), since the stored text holds only hex digits.
std::u16string upper(std::u16string s) {
    for (auto& c : s) {
        if (c >= u'a' && c <= u'f') {
            c = static_cast<char16_t>(c - 32);
        }
    }
    return s;
}

TEST(ProxyPassword, DecryptsWhatOpensslEncrypted) {
    TempFolder dir;
    const std::u16string secret = u"Proxy-Secret!42";
    const std::u16string stored = storeWithOpenssl(secret, kProxyPassPhrase, dir.path());
    const std::u16string chinese = u"\u5bc6\u7801pass";
    const std::u16string storedChinese = storeWithOpenssl(chinese, kProxyPassPhrase, dir.path());
    const std::u16string storedDefault = storeWithOpenssl(secret, kDefaultPassPhrase, dir.path());
    const std::u16string storedOther = storeWithOpenssl(secret, u"another phrase", dir.path());

    struct Case {
        const char* label;
        std::u16string stored;
        std::u16string passPhrase;
        std::u16string expected;
    };
    const std::u16string program(kProxyPassPhrase);
    // One or three trailing characters that do not make a full group of four are ignored. A full
    // group that is not four hex digits (a sign, a space, a "0x" prefix) empties the whole result.
    // A "0000" group ends the cipher, and any later groups are ignored. The U+0130 case must fail
    // although its low byte alone reads as the digit 0.
    const Case cases[] = {
        {"ascii", stored, program, secret},
        {"chinese", storedChinese, program, chinese},
        {"upper-case digits", upper(stored), program, secret},
        {"1 trailing character ignored", stored + u"f", program, secret},
        {"3 trailing characters ignored", stored + u"zz!", program, secret},
        {"zero unit ends the cipher", stored + u"0000" + u"beef", program, secret},
        {"empty pass phrase means the default", storedDefault, u"", secret},
        {"a pass phrase of its own", storedOther, u"another phrase", secret},
        {"empty", u"", program, u""},
        {"shorter than a group", u"abc", program, u""},
        {"only a zero unit", u"0000", program, u""},
        {"non-hex group", u"zzzz", program, u""},
        {"non-hex group after good ones", stored + u"12g4", program, u""},
        {"sign in a group", u"-001", program, u""},
        {"plus sign in a group", u"+001", program, u""},
        {"a unit whose low byte is a digit",
         stored + u"\u0130"
                  u"000",
         program, u""},
        {"0x prefix", u"0x12", program, u""},
        {"leading space", u" 123", program, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DecryptProxyPassword(c.stored, c.passPhrase), c.expected);
    }
    // A different pass phrase gives another key, so the text does not come back.
    EXPECT_NE(DecryptProxyPassword(stored, u"wrong"), secret);
}

TEST(ProxyPassword, DecryptBytesChecksItsArguments) {
    std::uint8_t cipher[4] = {1, 2, 3, 4};
    std::uint8_t out[4] = {};
    // The call fails on a null buffer, on either size being zero, and on a first size of 3 against
    // 4. An empty pass phrase is accepted.
    EXPECT_FALSE(DecryptBytes(4, nullptr, 4, out, u""));
    EXPECT_FALSE(DecryptBytes(4, cipher, 4, nullptr, u""));
    EXPECT_FALSE(DecryptBytes(4, cipher, 0, out, u""));
    EXPECT_FALSE(DecryptBytes(0, cipher, 4, out, u""));
    EXPECT_FALSE(DecryptBytes(3, cipher, 4, out, u""));
    EXPECT_TRUE(DecryptBytes(4, cipher, 4, out, u""));
}

TEST(InstallFolder, FirstQualifyingCandidateThenBestGuess) {
    TempFolder dir;
    auto folder = [&](const char* name, bool marker) {
        fs::path p = dir.path() / name;
        fs::create_directories(p);
        if (marker) {
            std::ofstream(p / kInstallMarker) << "";
        }
        return p;
    };
    const fs::path good = folder("registry-good", true);
    const fs::path bad = folder("registry-bad", false);
    const fs::path standard = folder("standard", true);
    // This path is never created, so the standard candidate does not qualify here.
    const fs::path noStandard = dir.path() / "no-standard";
    const fs::path module = folder("module", true);
    const fs::path badModule = folder("module-bad", false);

    struct Case {
        const char* label;
        detail::InstallCandidates candidates;
        std::optional<fs::path> remembered;
        fs::path expected;
        std::optional<fs::path> rememberedAfter;
    };
    // The order is registry, then standard, then module, and the first one holding kInstallMarker
    // wins. A module win is remembered. When none qualifies, the choice falls to the remembered
    // path, then a non-empty registry value, then a non-empty module path, and last the standard
    // path.
    const Case cases[] = {
        {"registry qualifies", {good, standard, module}, std::nullopt, good, std::nullopt},
        {"registry without marker loses to standard",
         {bad, standard, module},
         std::nullopt,
         standard,
         std::nullopt},
        {"module qualifies and is remembered",
         {bad, noStandard, module},
         std::nullopt,
         module,
         module},
        {"nothing qualifies: remembered module",
         {bad, noStandard, badModule},
         module,
         module,
         module},
        {"nothing qualifies: registry value",
         {bad, noStandard, badModule},
         std::nullopt,
         bad,
         std::nullopt},
        {"nothing qualifies, no registry: module",
         {"", noStandard, badModule},
         std::nullopt,
         badModule,
         std::nullopt},
        {"nothing at all: standard", {"", noStandard, ""}, std::nullopt, noStandard, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<fs::path> remembered = c.remembered;
        EXPECT_EQ(detail::chooseInstallFolder(c.candidates, remembered), c.expected);
        EXPECT_EQ(remembered, c.rememberedAfter);
    }
}

class RegistryEnvironment : public ::testing::Test {
protected:
    void writeHive(const char* which, const std::string& values) {
        fs::path file = dir_.path() / "registry" / which / "registry.ini";
        fs::create_directories(file.parent_path());
        // The stream truncates, so each call replaces every value the hive held before.
        std::ofstream(file) << "[Software\\Zenku\\ZenkuPinyin]\n" << values;
    }

    TempFolder dir_;
    // Members are built in order of declaration, so dir_ exists before its path is put into the
    // root variable. The variable is restored when the fixture ends.
    ScopedEnv root_{platform::kRegistryRootVariable, (dir_.path() / "registry").string()};
};

TEST_F(RegistryEnvironment, ReadsStringValuesOfTheInputMethodKey) {
    writeHive("machine", "exePath=/machine/path\nAppData=/machine/appdata\n");
    writeHive("user", "AppData=/home/u/\xE6\x95\xB0\xE6\x8D\xAE\nEmpty=\nNumber=dword:00000007\n"
                      "Expand=expand_sz:$HOME/x\n");
    struct Case {
        RegistryRoot root;
        const char16_t* name;
        std::u16string expected;
    };
    // Each root reads only its own hive: exePath exists only for the machine, so the user read
    // gives "". A dword value reads as empty, and an expand_sz value comes back raw, with $HOME
    // left as written.
    const Case cases[] = {
        {RegistryRoot::Machine, u"exePath", u"/machine/path"},
        {RegistryRoot::User, u"AppData", u"/home/u/\u6570\u636e"},
        {RegistryRoot::Machine, u"AppData", u"/machine/appdata"},
        {RegistryRoot::User, u"exePath", u""},
        {RegistryRoot::User, u"Empty", u""},
        {RegistryRoot::User, u"Number", u""},
        {RegistryRoot::User, u"Expand", u"$HOME/x"},
        {RegistryRoot::User, u"Missing", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::utf16ToUtf8(c.name));
        EXPECT_EQ(ReadRegistryString(c.root, c.name), c.expected);
    }
}

TEST_F(RegistryEnvironment, InstallFolderFromMovedMachineHive) {
    fs::path install = dir_.path() / "install";
    fs::create_directories(install);
    std::ofstream(install / kInstallMarker) << "";
    // exePath names a folder that holds the marker, so it wins as the registry candidate.
    writeHive("machine", "exePath=" + install.string() + "\n");
    EXPECT_EQ(GetInstallFolder(), install);
}

TEST_F(RegistryEnvironment, StatisticsKeySetting) {
    // A user value overrides the machine one, but a user value that does not parse as a key gives
    // the default rather than the machine key.
    EXPECT_EQ(StatisticsKey(), stats::defaultStatisticsKey());
    writeHive("machine", "StatisticsKey=0123456789abcdef\n");
    EXPECT_EQ(StatisticsKey(), *stats::statisticsKeyFromText("0123456789abcdef"));
    writeHive("user", "StatisticsKey=fedcba9876543210\n");
    EXPECT_EQ(StatisticsKey(), *stats::statisticsKeyFromText("fedcba9876543210"));
    writeHive("user", "StatisticsKey=too short\n");
    EXPECT_EQ(StatisticsKey(), stats::defaultStatisticsKey());
}

TEST_F(RegistryEnvironment, ProxyPassPhraseSettingDecryptsWhatItsPhraseEncrypted) {
    const std::u16string secret = u"Proxy-Secret!42";
    const std::u16string builtIn = storeWithOpenssl(secret, kProxyPassPhrase, dir_.path());
    const std::u16string machine = storeWithOpenssl(secret, u"machine phrase", dir_.path());
    const std::u16string user = storeWithOpenssl(secret, u"user phrase", dir_.path());

    // With no setting the built-in phrase is used, and the one-argument DecryptProxyPassword uses
    // whatever ProxyPassPhrase returns. A user value overrides the machine value, and an empty
    // user value falls back to the machine phrase.
    EXPECT_EQ(ProxyPassPhrase(), kProxyPassPhrase);
    EXPECT_EQ(DecryptProxyPassword(builtIn), secret);
    writeHive("machine", "ProxyPassPhrase=machine phrase\n");
    EXPECT_EQ(DecryptProxyPassword(machine), secret);
    EXPECT_NE(DecryptProxyPassword(builtIn), secret);
    writeHive("user", "ProxyPassPhrase=user phrase\n");
    EXPECT_EQ(DecryptProxyPassword(user), secret);
    writeHive("user", "ProxyPassPhrase=\n");
    EXPECT_EQ(DecryptProxyPassword(machine), secret);
}

// Every start reads the hives before the window opens: a user hive that is a FIFO or a folder
// must read as empty at once, and the machine hive still serves.
TEST_F(RegistryEnvironment, UnusableUserHiveReadsAsEmptyWithoutWaiting) {
    writeHive("machine", "exePath=/machine/path\nStatisticsKey=0123456789abcdef\n");
    const fs::path user = dir_.path() / "registry" / "user" / "registry.ini";
    fs::create_directories(user.parent_path());
    for (const char* kind : {"fifo", "folder"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(user);
        if (std::string_view(kind) == "fifo") {
            // Opening a FIFO for reading blocks until a writer appears, so this case hangs if the
            // read does not avoid it.
            ASSERT_EQ(::mkfifo(user.c_str(), 0600), 0);
        } else {
            fs::create_directory(user);
        }
        EXPECT_EQ(ReadRegistryString(RegistryRoot::User, u"AppData"), u"");
        EXPECT_EQ(ReadRegistryString(RegistryRoot::Machine, u"exePath"), u"/machine/path");
        EXPECT_EQ(StatisticsKey(), *stats::statisticsKeyFromText("0123456789abcdef"));
    }
}

TEST(UserDataFolder, RegistryValueElseDataHome) {
    // A registry value is used as the path, converted to UTF-8. Without one, a fixed pair of
    // subfolders is added to the data home, and with neither the result is an empty path.
    EXPECT_EQ(detail::userDataFolderFrom(u"/custom/\u6570", "/home/u/.local/share"),
              fs::path("/custom/\xE6\x95\xB0"));
    EXPECT_EQ(detail::userDataFolderFrom(u"", "/home/u/.local/share"),
              fs::path("/home/u/.local/share/Zenku/ZenkuPinyin"));
    EXPECT_EQ(detail::userDataFolderFrom(u"", ""), fs::path());
}

// The folder is kept for the process, so each case asks in a child process of its own.
std::string userDataFolderInChild() {
    // The lambda runs in a child process. Its answer is prefixed "dir:" or "none:" to report
    // whether the folder exists once the call returns.
    const std::optional<std::string> answer = platform::testing::answerFromChild([] {
        const std::string folder = GetUserDataFolder().string();
        return (fs::is_directory(folder) ? "dir:" : "none:") + folder;
    });
    EXPECT_TRUE(answer) << "the child did not finish";
    return answer.value_or("");
}

TEST_F(RegistryEnvironment, UserDataFolderFallsBackToXdgDataHome) {
    const fs::path xdg = dir_.path() / "xdg";
    const std::string fallback = (xdg / "Zenku" / "ZenkuPinyin").string();
    ScopedEnv data("XDG_DATA_HOME", xdg.string());
    struct Case {
        const char* label;
        std::optional<std::string> userHive;
        std::string expected;
    };
    const Case cases[] = {
        {"no user hive", std::nullopt, "dir:" + fallback},
        {"no AppData value", "Other=x\n", "dir:" + fallback},
        {"empty AppData value", "AppData=\n", "dir:" + fallback},
        {"AppData names a missing folder", "AppData=" + (dir_.path() / "a" / "b").string() + "\n",
         "dir:" + (dir_.path() / "a" / "b").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both trees are cleared so each child sees only its own case, and the "dir:" result shows
        // that the folder was created.
        fs::remove_all(dir_.path() / "registry");
        fs::remove_all(xdg);
        if (c.userHive) {
            writeHive("user", *c.userHive);
        }
        EXPECT_EQ(userDataFolderInChild(), c.expected);
    }
    // A folder that cannot be created is still named, so callers fail on it visibly.
    std::ofstream(dir_.path() / "file") << "x";
    writeHive("user", "AppData=" + (dir_.path() / "file" / "sub").string() + "\n");
    // The parent is a regular file, so creation fails and the answer is "none:" with the path
    // still given.
    EXPECT_EQ(userDataFolderInChild(), "none:" + (dir_.path() / "file" / "sub").string());
}

// The folder is kept for the process, so one test covers the whole path: registry value, folder
// creation, and the statistics module writing there with the key setting.
TEST_F(RegistryEnvironment, UserDataFolderIsCreatedAndStatisticsGoThere) {
    const fs::path data = dir_.path() / "missing" / "data";
    writeHive("user", "AppData=" + data.string() + "\nStatisticsKey=0123456789abcdef\n");
    ScopedEnv xdg("XDG_DATA_HOME", (dir_.path() / "xdg").string());
    // The missing folder from the registry value is created, and XDG_DATA_HOME is never used.
    ASSERT_EQ(GetUserDataFolder(), data);
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(fs::exists(dir_.path() / "xdg"));

    // The launch record goes to ClientStat/External under the user data folder, encrypted with the
    // statistics key from the user hive.
    ASSERT_EQ(StatisticsModule().RecordLaunch(), platform::kSOk);
    fs::path report = data / "ClientStat" / "External" / "Glyphor.dat";
    ASSERT_TRUE(fs::exists(report));
    // Key "0123456789abcdef" as hex.
    run(std::string(OPENSSL_COMMAND) +
        " enc -d -aes-128-ecb -nopad -K 30313233343536373839616263646566 -in " + report.string() +
        " -out " + (dir_.path() / "plain").string());
    Bytes plain = readBytes(dir_.path() / "plain");
    const std::u16string prefix = u"Op=Glyphor Type=Launch Time=";
    Bytes expected = utf16le(prefix);
    // Decryption uses -nopad, so padding may follow the text, and only the UTF-16LE prefix is
    // compared.
    ASSERT_GE(plain.size(), expected.size());
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
}

} // namespace
} // namespace glyphor::config
