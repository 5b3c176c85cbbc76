/*
 * Tests the text-file registry hive: bracketed key sections holding name=value lines, with values
 * tagged sz:, expand_sz: or dword: followed by hex. Each test gets its own temporary folder from
 * the fixture and builds a hive there. The tests cover reading (keys and names matched without
 * regard to case, blanks around the name dropped, comments skipped, untagged text read as a
 * string) and writing (round trips, untouched lines kept byte for byte, names and texts that could
 * forge lines refused). They also cover failures (missing file, unwritable folder, blocked lock
 * path, hives that are not small regular files) and where each hive lives according to the
 * environment.
 */
#include "byte_files.h"
#include "child_process.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/registry.h"
#include "scoped_env.h"
#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

// The key every test reads and writes, given as a backslash-separated path that also serves as the
// section name in the file.
constexpr const char* kKey = "Software\\Zenku\\ZenkuPinyin";

// Fixture giving each test a fresh folder that is removed with everything in it when the test
// ends.
class RegistryTest : public ::testing::Test {
protected:
    // Always writes the same file name in the test's folder, replacing any earlier content, and
    // returns its path.
    fs::path writeHive(const std::string& content) {
        fs::path file = dir_ / "registry.ini";
        testing::writeText(file, content);
        return file;
    }
    // Returns the exact bytes on disk, so tests can compare whole files, line ends included.
    static std::string slurp(const fs::path& file) { return testing::readText(file); }

    // folder_ must stay declared before dir_: members are built in declaration order, and dir_
    // reads folder_'s path.
    testing::TempFolder folder_{"registry"};
    const fs::path dir_ = folder_.path();
};

// The hive mixes CR LF and LF line ends, writes the section name in lower case, puts a same-named
// value under another key first, and uses both ';' and '#' comments, none of which may leak into
// the results.
TEST_F(RegistryTest, ReadsHandWrittenHive) {
    RegistryHive hive(writeHive("; written by hand\r\n"
                                "[Software\\Other]\n"
                                "exePath=/wrong\n"
                                "[software\\zenku\\zenkupinyin]\r\n"
                                "  exePath = /opt/zenku/ZenkuPinyin\r\n"
                                "AppData=sz: leading space kept\n"
                                "Empty=\n"
                                "Expand=expand_sz:$HOME/x\n"
                                "Mode=dword:0000002a\n"
                                "BadNumber=dword:zz\n"
                                "# exePath=/commented\n"));
    struct Case {
        const char* name;
        std::optional<RegistryValue> expected;
    };
    // An unparsable dword and an absent name both read as nothing. Mode's hex 0000002a gives 42.
    const Case cases[] = {
        {"exePath", RegistryValue{RegistryType::String, "/opt/zenku/ZenkuPinyin", 0}},
        {"EXEPATH", RegistryValue{RegistryType::String, "/opt/zenku/ZenkuPinyin", 0}},
        {"AppData", RegistryValue{RegistryType::String, " leading space kept", 0}},
        {"Empty", RegistryValue{RegistryType::String, "", 0}},
        {"Expand", RegistryValue{RegistryType::ExpandString, "$HOME/x", 0}},
        {"Mode", RegistryValue{RegistryType::Dword, "", 42}},
        {"BadNumber", std::nullopt},
        {"Missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional equality compares type, text and dword together, so a String must come back
        // with dword 0 and a Dword with empty text.
        EXPECT_EQ(hive.read(kKey, c.name), c.expected);
    }
    EXPECT_EQ(hive.read("Software\\Missing", "exePath"), std::nullopt);
}

// A hive whose file and folder do not exist reads as empty. Removing from it succeeds without
// creating anything.
TEST_F(RegistryTest, MissingFileReadsAsEmpty) {
    RegistryHive hive(dir_ / "none" / "registry.ini");
    EXPECT_EQ(hive.read(kKey, "exePath"), std::nullopt);
    EXPECT_TRUE(hive.remove(kKey, "exePath"));
    EXPECT_FALSE(fs::exists(hive.file()));
}

// The file starts with a comment and a foreign section, which the writes below must leave in
// place.
TEST_F(RegistryTest, WritesRoundTripAndKeepOtherLines) {
    fs::path file =
        writeHive("; keep me\n[Software\\Other]\nx=1\n[" + std::string(kKey) + "]\nexePath=/old\n");
    RegistryHive hive(file);
    // A string whose text looks like a dword tag must come back as a String, so the writer has to
    // tag it rather than write it bare.
    const RegistryValue tricky{RegistryType::String, "dword:not a number", 0};
    ASSERT_TRUE(hive.write(kKey, "exePath", {RegistryType::String, "/new", 0}));
    ASSERT_TRUE(hive.write(kKey, "Tricky", tricky));
    // The largest dword, which must survive eight-hex-digit formatting without loss.
    ASSERT_TRUE(hive.write(kKey, "Count", {RegistryType::Dword, "", 0xFFFFFFFFu}));
    // A key with no section in the file yet gets a new one.
    ASSERT_TRUE(hive.write("Software\\Third", "v", {RegistryType::ExpandString, "%x%", 0}));

    // A second hive on the same file sees every write, so the writes reached the file.
    RegistryHive again(file);
    EXPECT_EQ(again.read(kKey, "exePath")->text, "/new");
    EXPECT_EQ(again.read(kKey, "Tricky"), tricky);
    EXPECT_EQ(again.read(kKey, "Count")->dword, 0xFFFFFFFFu);
    EXPECT_EQ(again.read("Software\\Third", "v")->type, RegistryType::ExpandString);
    EXPECT_EQ(again.read("Software\\Other", "x")->text, "1");
    std::string content = slurp(file);
    // rfind at position 0 succeeds only if the file still begins with the comment.
    EXPECT_EQ(content.rfind("; keep me\n", 0), 0u) << content;
    // The old value is replaced, not shadowed by a later line.
    EXPECT_EQ(content.find("/old"), std::string::npos);

    // Removing one name leaves the other names of that key readable.
    ASSERT_TRUE(again.remove(kKey, "exePath"));
    EXPECT_EQ(again.read(kKey, "exePath"), std::nullopt);
    EXPECT_EQ(again.read(kKey, "Tricky"), tricky);
}

// Each case, if written as is, could add a line or section nobody asked for; for example,
// "a\nexePath=/evil" would slip a second exePath into the key.
TEST_F(RegistryTest, RejectsNamesAndTextsThatWouldBreakTheFile) {
    fs::path file = writeHive("[" + std::string(kKey) + "]\nexePath=/keep\n");
    RegistryHive hive(file);
    const std::string before = slurp(file);
    struct Case {
        const char* label;
        std::string key, name, text;
    };
    const Case cases[] = {
        {"line break in text", kKey, "v", "a\nexePath=/evil"},
        {"NUL in text", kKey, "v", std::string("a\0b", 3)},
        {"= in name", kKey, "a=b", "x"},
        {"empty name", kKey, "", "x"},
        {"section-like name", kKey, "[x]", "x"},
        {"comment-like name", kKey, ";x", "x"},
        {"bracket in key", "a]b", "v", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(hive.write(c.key, c.name, {RegistryType::String, c.text, 0}));
    }
    // All refusals together must leave the file byte for byte as it was.
    EXPECT_EQ(slurp(file), before);
}

TEST_F(RegistryTest, WriteFailureLeavesHiveUntouched) {
    const fs::path file = writeHive("[" + std::string(kKey) + "]\nexePath=/keep\n");
    // The writer may lock and read, but can make nothing in the folder, so the new hive cannot
    // be written. Root could, so the write runs as nobody when the tests run as root.
    const fs::path lock = dir_ / "registry.ini.lock";
    // The lock file exists beforehand and anyone may write it, so the writer gets past locking and
    // fails only at creating the new hive.
    testing::writeText(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Read and search but no write: nothing new can be made next to the hive.
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const bool refused = testing::passesInChild(
        [&] {
            const Result<void> written =
                RegistryHive(file).write(kKey, "exePath", {RegistryType::String, "/x", 0});
            // Only a failure of kind Permission counts; a success or any other failure leaves
            // refused false.
            return !written && written.error().kind == ErrorKind::Permission;
        },
        testing::Privileges::DropRoot);
    ::chmod(dir_.c_str(), 0700);
    EXPECT_TRUE(refused) << "the write must fail for want of permission";
    EXPECT_EQ(RegistryHive(file).read(kKey, "exePath")->text, "/keep");
    // Two entries, the hive and the lock file; a third would be a leftover temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "no temporary file left behind";
}

TEST_F(RegistryTest, LockFailureLeavesHiveUntouched) {
    fs::path file = writeHive("[" + std::string(kKey) + "]\nexePath=/keep\n");
    // With a folder where the lock file should be, the write must fail before touching the hive.
    fs::create_directories(dir_ / "registry.ini.lock"); // cannot be opened as the lock file
    auto written = RegistryHive(file).write(kKey, "exePath", {RegistryType::String, "/x", 0});
    EXPECT_FALSE(written);
    EXPECT_EQ(RegistryHive(file).read(kKey, "exePath")->text, "/keep");
    // The hive and the lock folder, nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "no temporary file left behind";
}

TEST_F(RegistryTest, WriteIntoUncreatableFolderFails) {
    // A regular file sits where a parent folder of the hive would have to be, so the folder cannot
    // be created.
    fs::path blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    RegistryHive hive(blocker / "sub" / "registry.ini");
    auto written = hive.write(kKey, "v", {RegistryType::String, "x", 0});
    ASSERT_FALSE(written);
    // The error message must name the path part that could not be made.
    EXPECT_NE(written.error().message.find("sub"), std::string::npos) << written.error().message;
}

// A hive is read at every start; whatever sits at its path must not hang or swamp the program.
TEST_F(RegistryTest, HivesThatAreNotSmallRegularFilesAreRefusedWithAReason) {
    // A valid hive elsewhere, used as the target of the symlink case.
    const std::string good = "[" + std::string(kKey) + "]\nexePath=/opt/z\n";
    const fs::path real = dir_ / "real.ini";
    std::ofstream(real, std::ios::binary) << good;
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
        const char* reason; // empty: the hive reads normally
    };
    // A FIFO would block a reading open, a folder cannot be read as text, and a file one byte over
    // kMaxSettingsFileBytes is too big. A symlink to a small regular hive is followed and reads
    // normally.
    const Case cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "FIFO"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "folder"},
        {"oversized",
         [](const fs::path& p) {
             // Only line breaks, so size alone decides the refusal.
             std::ofstream(p, std::ios::binary) << std::string(kMaxSettingsFileBytes + 1, '\n');
         },
         "larger than"},
        {"link to a hive", [&](const fs::path& p) { fs::create_symlink(real, p); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = dir_ / "registry.ini";
        // Every case uses the same path, so whatever the previous case made is cleared first.
        fs::remove_all(file);
        c.make(file);
        RegistryHive hive(file);
        auto found = hive.lookup(kKey, "exePath");
        if (c.reason[0] == '\0') {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ((*found)->text, "/opt/z");
            continue;
        }
        ASSERT_FALSE(found);
        EXPECT_NE(found.error().message.find(c.reason), std::string::npos) << found.error().message;
        // The message names the offending path as well as the reason.
        EXPECT_NE(found.error().message.find(file.string()), std::string::npos);
        // read reports the same refusal only as an absent value.
        EXPECT_EQ(hive.read(kKey, "exePath"), std::nullopt);
        // A write neither replaces nor reads through what is there.
        EXPECT_FALSE(hive.write(kKey, "exePath", {RegistryType::String, "/x", 0}));
        // Whatever was at the path is still not a freshly written small regular file.
        EXPECT_FALSE(fs::is_regular_file(file) && fs::file_size(file) < 100);
    }
}

TEST_F(RegistryTest, WritesKeepUntouchedLinesByteForByte) {
    // CR LF lines of a hive written on another system, and a last line without a line break.
    fs::path file = writeHive("; note\r\n[" + std::string(kKey) + "]\r\n  exePath = /old\r\n" +
                              "AppData=/data\r\n[Software\\Other]\r\nx=1");
    RegistryHive hive(file);
    ASSERT_TRUE(hive.write(kKey, "exePath", {RegistryType::String, "/new", 0}));
    ASSERT_TRUE(hive.write(kKey, "Added", {RegistryType::Dword, "", 7}));
    ASSERT_TRUE(hive.write("Software\\Other", "y", {RegistryType::String, "2", 0}));
    // The rewritten line loses its blanks and gains sz: but keeps its CR LF. Added lines end in LF
    // and go at the end of their own section. The unterminated last line gets a line break before
    // y is appended. The dword 7 is written as 00000007.
    EXPECT_EQ(slurp(file), "; note\r\n[" + std::string(kKey) + "]\r\nexePath=sz:/new\r\n" +
                               "AppData=/data\r\nAdded=dword:00000007\n" +
                               "[Software\\Other]\r\nx=1\ny=sz:2\n");
    // Removal after the mixed writes leaves the neighbouring values intact.
    ASSERT_TRUE(hive.remove(kKey, "AppData"));
    EXPECT_EQ(hive.read(kKey, "AppData"), std::nullopt);
    EXPECT_EQ(hive.read(kKey, "Added")->dword, 7u);
    EXPECT_EQ(hive.read("Software\\Other", "x")->text, "1");
}

TEST_F(RegistryTest, RootVariableMovesBothHives) {
    {
        // With the root variable set, both hives sit under it, in machine and user subfolders.
        ScopedEnv root(kRegistryRootVariable, dir_.string());
        EXPECT_EQ(registryHivePath(RegistryRoot::Machine), dir_ / "machine" / "registry.ini");
        EXPECT_EQ(registryHivePath(RegistryRoot::User), dir_ / "user" / "registry.ini");
    }
    // The inner block has already ended the first ScopedEnv; with the variable now unset, the
    // machine hive uses a fixed system path and the user hive follows XDG_CONFIG_HOME.
    ScopedEnv unset(kRegistryRootVariable, std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "cfg").string());
    EXPECT_EQ(registryHivePath(RegistryRoot::Machine), fs::path("/etc/zenku/registry.ini"));
    EXPECT_EQ(registryHivePath(RegistryRoot::User), dir_ / "cfg" / "zenku" / "registry.ini");
}

} // namespace
} // namespace glyphor::platform
