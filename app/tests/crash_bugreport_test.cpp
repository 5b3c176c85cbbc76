// The shipped reporter, run as a real process: beside a crashing program, and on its own against
// records and objects this test prepares.
#include "crash_test_support.h"
#include "glyphor/app/crash_record.h"
#include "glyphor/platform/shared_memory.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace glyphor::app {
namespace {

using testing::ChildResult;
using testing::readFile;
using testing::runProcess;
using testing::ScratchFolder;
using testing::writeFile;
namespace fs = std::filesystem;

#ifdef GLYPHOR_BUGREPORT
// The build supplies the reporter's path; without it the pointer is null and SetUp skips every
// test in the fixture.
constexpr const char* kBugreport = GLYPHOR_BUGREPORT;
#else
constexpr const char* kBugreport = nullptr;
#endif

// The reporter prints this prefix before the saved file's path; savedPath searches the output for
// it.
constexpr const char* kSavedPrefix = "Crash report saved to ";

class Bugreport : public ::testing::Test {
protected:
    // Each test gets its own scratch folder. Pointing the XDG folders and GLYPHOR_REGISTRY_ROOT
    // into that folder keeps reports out of the real user data. The ASAN_OPTIONS switch off the
    // sanitizer's own crash handlers, so the signals reach the hook, and switch off leak checks.
    void SetUp() override {
        if (kBugreport == nullptr) {
            GTEST_SKIP() << "bugreport is not part of this build";
        }
        // An empty registry, so the user data folder comes from XDG_DATA_HOME.
        environment_ = {
            {"XDG_DATA_HOME", (scratch_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (scratch_.path() / "config").string()},
            {"GLYPHOR_REGISTRY_ROOT", (scratch_.path() / "registry").string()},
            {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                             "handle_abort=0:detect_leaks=0"},
        };
    }

    // This is the folder under XDG_DATA_HOME where the tests require every report to land.
    fs::path reportFolder() const {
        return scratch_.path() / "data" / "Zenku" / "ZenkuPinyin" / "CrashReports";
    }
    std::vector<fs::path> reports() const {
        std::vector<fs::path> found;
        std::error_code ec;
        // The error_code overload makes a folder that was never created read as an empty list
        // instead of throwing; the refusal test relies on that.
        for (const auto& entry : fs::directory_iterator(reportFolder(), ec)) {
            found.push_back(entry.path());
        }
        return found;
    }
    ChildResult runReporter(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {kBugreport};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProcess(argv, environment_);
    }
    // The path printed on standard output.
    static fs::path savedPath(const ChildResult& child) {
        // If the prefix is absent, an empty path comes back. If no newline follows the path,
        // substr clamps the length and takes the rest of the output.
        const auto at = child.out.find(kSavedPrefix);
        if (at == std::string::npos) {
            return {};
        }
        const auto begin = at + std::strlen(kSavedPrefix);
        return child.out.substr(begin, child.out.find('\n', begin) - begin);
    }

    ScratchFolder scratch_;
    std::map<std::string, std::string> environment_;
};

// Unique within the machine, so parallel test runs do not meet.
std::string objectName(const char* what) {
    // The process id suffix keeps the shared-memory names of concurrent test runs from colliding.
    return std::string("glyphor-test-") + what + "-" + std::to_string(getpid());
}

// The crashing program and the real reporter are copied into one folder, with the program named
// glyphor, so the hook finds the reporter beside it. The second argument contains a space to check
// the quoting in the report.
TEST_F(Bugreport, SavesAReadableReportOfARealCrash) {
    const fs::path folder = scratch_.path() / "bin";
    fs::create_directory(folder);
    const fs::path program = folder / "glyphor";
    fs::copy_file(GLYPHOR_CRASH_VICTIM, program);
    fs::copy_file(kBugreport, folder / kCrashReporterName);

    const ChildResult child = runProcess({program.string(), "segv", "two words"}, environment_);
    ASSERT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    const fs::path saved = savedPath(child);
    ASSERT_FALSE(saved.empty()) << child.describe();
    EXPECT_EQ(saved.parent_path(), reportFolder());
    ASSERT_EQ(reports(), std::vector<fs::path>{saved});

    struct stat info {};
    ASSERT_EQ(stat(saved.c_str(), &info), 0);
    // Masking with 07777 keeps only the permission bits. The report must be readable by its owner
    // alone, and its folder usable by its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(reportFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const std::string text = readFile(saved);
    char fault[32];
    // The crashing program prints the fault address as bare hex. It is reformatted here as 0x plus
    // 16 zero-padded digits, the form the report uses, so for example 7f12ab000000 becomes
    // 0x00007f12ab000000.
    std::snprintf(fault, sizeof fault, "0x%016llx", std::stoull(child.value("fault"), nullptr, 16));
    for (const std::string& expected : {
             // The thread id equals the process id because the fault happens on the main thread.
             // The argument with a space must come back quoted on the command line.
             std::string("product: glyphor\n"),
             "process id: " + std::to_string(child.pid) + "\n",
             "thread id: " + std::to_string(child.pid) + "\n",
             std::string("signal: 11 SIGSEGV (invalid memory access)\n"),
             std::string("signal code: 2 SEGV_ACCERR: no permission for the mapped address\n"),
             "fault address: " + std::string(fault) + "\n",
             "command line: " + program.string() + " segv \"two words\"\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "in:\n" << text;
    }

    // The instruction is placed in the program file; binutils agrees on which function it is.
    const std::string where = "instruction pointer: ";
    const auto at = text.find(where);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string ipLine = text.substr(at, text.find('\n', at) - at);
    const std::string inProgram = " (" + program.string() + " + ";
    const auto offsetAt = ipLine.find(inProgram);
    ASSERT_NE(offsetAt, std::string::npos) << ipLine;
    // Takes the text after "program + " and drops the line's last character, the closing bracket,
    // so the offset can be passed straight to addr2line.
    const std::string offset =
        ipLine.substr(offsetAt + inProgram.size(), ipLine.size() - 1 - offsetAt - inProgram.size());
    // addr2line is used only where it is installed. -f prints the function name and -C demangles
    // it, which must name writeTo, the function that performs the faulting write.
    if (fs::exists("/usr/bin/addr2line")) {
        const ChildResult symbol =
            runProcess({"/usr/bin/addr2line", "-f", "-C", "-e", program.string(), offset});
        EXPECT_NE(symbol.out.find("writeTo"), std::string::npos) << symbol.describe();
    }
    EXPECT_NE(text.find("code mappings"), std::string::npos) << text;
#if defined(__x86_64__)
    EXPECT_NE(text.find("registers (x86-64):"), std::string::npos) << text;
    // On x86-64 the cr2 register line has to hold the same fault address.
    EXPECT_NE(text.find("cr2     " + std::string(fault)), std::string::npos) << text;
#endif
}

// The reporter is given only the shared-memory name, so it has to find every field through the
// record's layout rather than from a live crash.
TEST_F(Bugreport, ReadsTheRecordByItsOffsets) {
    // Built by hand, independent of the hook: another machine's registers, a text beyond ASCII.
    ZKExceptionContext record{};
    record.exceptionCode = SIGBUS;
    record.processId = 4242;
    record.threadId = 4243;
    // An AArch64 context on any host checks that the report is formatted from the machine field
    // and not from the build's own architecture.
    CrashCpuContext cpu{};
    cpu.layoutVersion = kCrashCpuLayoutVersion;
    cpu.machine = kCrashMachineAArch64;
    cpu.signalNumber = SIGBUS;
    cpu.signalCode = BUS_ADRALN;
    cpu.faultAddress = 0x0000ffff12345679;
    cpu.instructionPointer = 0x0000aaaabbbbcccc;
    // With 34 registers, the expectations below read index 30 as x30 and index 33 as pstate.
    cpu.registerCount = 34;
    cpu.registers[30] = 0x30;
    cpu.registers[33] = 0x60000000;
    // The CPU context goes in as raw bytes because processorContext is a byte area that the
    // reporter decodes by offset.
    std::memcpy(record.processorContext, &cpu, sizeof cpu);
    const std::u16string line = u"glyphor --show \"汉字\"";
    // The record was zero-initialized, so the units after the copied text stay zero and end the
    // string.
    std::copy(line.begin(), line.end(), record.commandLine);
    std::copy_n(kCrashProductTag, std::size(kCrashProductTag), record.productTag);

    const std::string name = objectName("record");
    // The block lives until the end of the test, so the object exists for both reporter runs.
    platform::CSharingMemory<ZKExceptionContext> block;
    ASSERT_TRUE(block.create(name.c_str()));
    std::memcpy(block.record(), &record, sizeof record);

    const ChildResult child = runReporter({"--smname=" + name});
    ASSERT_TRUE(child.exitedWith(0)) << child.describe();
    const std::string text = readFile(savedPath(child));
    for (const char* expected : {
             "process id: 4242\n",
             "thread id: 4243\n",
             "signal: 7 SIGBUS (bus error)\n",
             "signal code: 1 BUS_ADRALN: misaligned address\n",
             "fault address: 0x0000ffff12345679\n",
             "instruction pointer: 0x0000aaaabbbbcccc\n",
             "command line: glyphor --show \"汉字\"\n",
             "registers (AArch64):",
             "x30     0x0000000000000030",
             "pstate  0x0000000060000000",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
    }
    // Named by time and process id: a second report of the same crash keeps the first. What a
    // reporter killed while writing left behind goes.
    const fs::path leftOver = reportFolder() / ".glyphor-Killed12.tmp";
    writeFile(leftOver, "half a report");
    fs::last_write_time(leftOver, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const ChildResult again = runReporter({"--smname=" + name});
    ASSERT_TRUE(again.exitedWith(0)) << again.describe();
    EXPECT_NE(savedPath(again), savedPath(child));
    EXPECT_EQ(reports().size(), 2u);
    // Report names start with "crash-".
    EXPECT_EQ(savedPath(child).filename().string().find("crash-"), 0u);
}

TEST_F(Bugreport, RefusesWhatIsNotARecordAndWritesNothing) {
    const std::string wrongSize = objectName("short");
    platform::SharedMemoryBlock shortBlock;
    // A 100-byte object exists but does not have the record's size.
    ASSERT_TRUE(shortBlock.create(wrongSize.c_str(), 100));

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    };
    // Exit code 1 marks an object that cannot be used and 2 marks bad arguments. In every case the
    // message goes to standard error and nothing goes to standard output.
    const Case cases[] = {
        {{"--smname=" + objectName("missing")}, 1, "no shared-memory object named"},
        {{"--smname=" + wrongSize}, 1, "holds 100 bytes, expected 22580"},
        {{"--smname=a/b"}, 1, "not a valid shared-memory name"},
        {{}, 2, "the shared-memory name is missing"},
        {{"--smname="}, 2, "the shared-memory name is missing"},
        {{"--other"}, 2, "unknown argument"},
    };
    for (const Case& c : cases) {
        // A case with no arguments is traced as "(none)" rather than reading front() of an empty
        // list.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        const ChildResult child = runReporter(c.arguments);
        EXPECT_TRUE(child.exitedWith(c.exitCode)) << child.describe();
        EXPECT_NE(child.err.find(c.message), std::string::npos) << child.describe();
        EXPECT_TRUE(child.out.empty()) << child.describe();
    }
    // No case may leave a report file behind.
    EXPECT_TRUE(reports().empty());
}

} // namespace
} // namespace glyphor::app
