// The crash hook in a real process: a copy of the faulting test program runs in a scratch folder,
// with a stand-in reporter beside it that keeps its arguments and a byte copy of the shared-memory
// object, read through /dev/shm while the crashed process waits.
#include "crash_test_support.h"
#include "glyphor/app/command_line.h"
#include "glyphor/app/crash_hook.h"
#include "glyphor/app/crash_record.h"
#include "glyphor/platform/text.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace glyphor::app {
namespace {

using testing::ChildResult;
using testing::readFile;
using testing::runProcess;
using testing::ScratchFolder;
using testing::writeFile;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, and clang reports the sanitizer through __has_feature. Either
// one marks an ASan build.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The script appends its own path and arguments to reporter-args. It strips --smname= to get the
// object name, then saves the object's octal mode and a byte copy from /dev/shm, and records its
// parent's pid. Its stdout line shows up in the crashed child's captured output.
constexpr const char* kStandIn = R"(#!/bin/sh
# Keeps what a reporter is given, for the test to look at.
here=$(dirname "$0")
printf '%s\n' "$0" "$@" >> "$here/reporter-args"
name=${1#--smname=}
stat -c %a "/dev/shm/$name" > "$here/reporter-mode"
cat "/dev/shm/$name" > "$here/reporter-record"
echo "$PPID" > "$here/reporter-parent"
echo "reporter ran"
)";

// The sanitizer runtimes must leave the crash signals to the program, as a plain build does.
const std::map<std::string, std::string> kChildEnvironment = {
    {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                     "handle_abort=0:detect_leaks=0"},
    {"UBSAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                      "handle_abort=0"},
};

// As the faulting program prints installation results.
std::string resultText(std::uint32_t result) {
    // Matches the crashing program's "0x%x" format, lowercase and unpadded, so a result of 26
    // compares as "0x1a".
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", result);
    return text;
}

std::uint64_t hexValue(const std::string& text) {
    // A key the child never printed compares as 0 instead of making stoull throw.
    return text.empty() ? 0 : std::stoull(text, nullptr, 16);
}

// Stops at the first NUL, or after units characters if the field is full with no terminator.
std::u16string fieldText(const char16_t* field, std::size_t units) {
    std::size_t length = 0;
    while (length < units && field[length] != u'\0') {
        ++length;
    }
    return std::u16string(field, length);
}

// Each test runs a copy of the crashing program named glyphor in a fresh scratch folder; tests
// that want a reporter add the script beside it.
class CrashHandOff : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = scratch_.path() / "glyphor";
        fs::copy_file(GLYPHOR_CRASH_VICTIM, program_);
    }

    void addStandIn() {
        writeFile(reporterPath(), kStandIn);
        // owner_all adds the execute bit the script needs in order to be started.
        fs::permissions(reporterPath(), fs::perms::owner_all);
    }
    fs::path reporterPath() const { return scratch_.path() / kCrashReporterName; }

    ChildResult crash(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program_.string());
        // The program path is put in front as argv[0], so the recorded command line starts with
        // it.
        return runProcess(arguments, kChildEnvironment);
    }

    // The script writes reporter-args first, so the file's existence shows it was started.
    bool reporterRan() const { return fs::exists(scratch_.path() / "reporter-args"); }

    // The record as the stand-in found it.
    ZKExceptionContext record() const {
        // The copy must be exactly the record's size. A short file is still copied as far as it
        // goes, with the rest left zero.
        const std::string bytes = readFile(scratch_.path() / "reporter-record");
        ZKExceptionContext context{};
        EXPECT_EQ(bytes.size(), sizeof context);
        std::memcpy(&context, bytes.data(), std::min(bytes.size(), sizeof context));
        return context;
    }
    static CrashCpuContext cpuOf(const ZKExceptionContext& context) {
        CrashCpuContext cpu{};
        std::memcpy(&cpu, context.processorContext, sizeof cpu);
        return cpu;
    }

    static bool mappingLeft(pid_t pid) {
        // On Linux, POSIX shared-memory objects appear under /dev/shm, so the file's absence shows
        // the hook removed the object.
        return fs::exists("/dev/shm/" + std::string(kCrashMappingPrefix) + std::to_string(pid));
    }

    ScratchFolder scratch_;
    fs::path program_;
};

TEST_F(CrashHandOff, ReporterGetsTheMappingNameAndAFilledRecord) {
    addStandIn();
    // The arguments cover a space, embedded quotes, a trailing backslash, an empty string and
    // non-ASCII text.
    const std::vector<std::string> arguments = {"segv",   "two words", "say \"hi\"",
                                                "back\\", "",          "汉字"};
    const ChildResult child = crash(arguments);
    ASSERT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    ASSERT_TRUE(reporterRan()) << child.describe();
    const std::string mapping = kCrashMappingPrefix + std::to_string(child.pid);

    // Started from the program's folder with the mapping name, by the crashed process, which
    // still waited while the reporter read the object; the object was private to this user.
    EXPECT_EQ(readFile(scratch_.path() / "reporter-args"),
              reporterPath().string() + "\n--smname=" + mapping + "\n");
    // The reporter's parent pid is the crashed child, so the crashed process started the reporter
    // itself.
    EXPECT_EQ(readFile(scratch_.path() / "reporter-parent"), std::to_string(child.pid) + "\n");
    EXPECT_EQ(readFile(scratch_.path() / "reporter-mode"), "600\n");
    EXPECT_FALSE(mappingLeft(child.pid));
    EXPECT_NE(child.out.find("reporter ran"), std::string::npos);

    const ZKExceptionContext context = record();
    const CrashCpuContext cpu = cpuOf(context);
    const std::uint64_t fault = hexValue(child.value("fault"));
    const std::uint64_t function = hexValue(child.value("function"));
    EXPECT_EQ(context.reserved0, 0u);
    EXPECT_EQ(context.exceptionCode, static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(context.processId, static_cast<std::uint32_t>(child.pid));
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(context.threadId, static_cast<std::uint32_t>(child.pid)); // the first thread
    EXPECT_EQ(cpu.layoutVersion, kCrashCpuLayoutVersion);
    EXPECT_EQ(cpu.signalNumber, static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(cpu.signalCode, SEGV_ACCERR);
    // The full 64-bit fault address, and the instruction inside the function that wrote.
    EXPECT_EQ(cpu.faultAddress, fault);
    // The high half of the address is nonzero, so a truncation to 32 bits would be caught.
    EXPECT_GT(fault >> 32, 0u);
    EXPECT_GE(cpu.instructionPointer, function);
    // The instruction pointer must fall within 256 bytes of writeTo's start address.
    EXPECT_LT(cpu.instructionPointer, function + 256);
    // The 32-bit fields hold only the low half of the 64-bit values.
    EXPECT_EQ(context.exceptionAddress, static_cast<std::uint32_t>(cpu.instructionPointer));
    EXPECT_NE(cpu.siginfoAddress, 0u);
    EXPECT_EQ(context.exceptionPointers, static_cast<std::uint32_t>(cpu.siginfoAddress));
#if defined(__x86_64__)
    EXPECT_EQ(cpu.machine, kCrashMachineX86_64);
    EXPECT_EQ(cpu.registerCount, 23u);
    EXPECT_EQ(cpu.registers[16], cpu.instructionPointer); // rip
    EXPECT_EQ(cpu.registers[15], cpu.stackPointer);       // rsp
    EXPECT_EQ(cpu.registers[10], cpu.framePointer);       // rbp
    EXPECT_EQ(cpu.registers[22], fault);                  // cr2
#endif

    // The command line reads back as the same arguments.
    std::vector<std::string> all = {program_.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::u16string line = fieldText(context.commandLine, std::size(context.commandLine));
    EXPECT_EQ(platform::utf16ToUtf8(line),
              program_.string() + R"( segv "two words" "say \"hi\"" back\ "" 汉字)");
    EXPECT_EQ(tokenizeCommandLine(platform::utf16ToUtf8(line)), all);

    EXPECT_EQ(fieldText(context.emptyText, std::size(context.emptyText)), u"");
    EXPECT_EQ(fieldText(context.productTag, std::size(context.productTag)), u"glyphor");
    // Every reserved byte must stay zero.
    for (std::uint8_t byte : context.reserved1) {
        ASSERT_EQ(byte, 0);
    }
}

struct SignalCase {
    const char* mode;
    int signalNumber;
    int signalCode;
    // Some modes print a null fault address, so it is checked only where the printed address is
    // real.
    bool faultAddressPrinted;
};

TEST_F(CrashHandOff, ReportsEveryFatalSignalAndStillDiesOfIt) {
    addStandIn();
    // clang-format off
    const SignalCase cases[] = {
        {"segv",    SIGSEGV, SEGV_ACCERR, true},
        {"bus",     SIGBUS,  BUS_ADRERR,  true},
#if defined(__x86_64__)
        {"ill",     SIGILL,  ILL_ILLOPN,  false},
        {"fpe",     SIGFPE,  FPE_INTDIV,  false},
#endif
        {"abort",   SIGABRT, SI_TKILL,    false},
        {"kill",    SIGSEGV, SI_TKILL,    false}, // sent, not raised by the processor
        {"library", SIGSEGV, SEGV_ACCERR, true},  // inside the C library, called from us
        {"overflow", SIGSEGV, SEGV_MAPERR, false}, // no stack left but the alternate one
    };
    // clang-format on
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // The files are removed first so that each case reads what its own crash produced.
        fs::remove(scratch_.path() / "reporter-args");
        fs::remove(scratch_.path() / "reporter-record");
        const ChildResult child = crash({c.mode});
        EXPECT_TRUE(child.diedBy(c.signalNumber)) << child.describe();
        ASSERT_TRUE(reporterRan()) << child.describe();
        const ZKExceptionContext context = record();
        const CrashCpuContext cpu = cpuOf(context);
        EXPECT_EQ(context.exceptionCode, static_cast<std::uint32_t>(c.signalNumber));
        EXPECT_EQ(context.processId, static_cast<std::uint32_t>(child.pid));
        EXPECT_EQ(cpu.signalCode, c.signalCode);
        if (c.faultAddressPrinted) {
            EXPECT_EQ(cpu.faultAddress, hexValue(child.value("fault")));
        }
        // A code of zero or below means a process sent the signal, SI_TKILL for instance. Here
        // that process is the child itself.
        if (c.signalCode <= 0) {
            EXPECT_EQ(cpu.senderProcessId, child.pid);
        }
        EXPECT_FALSE(mappingLeft(child.pid));
    }
}

TEST_F(CrashHandOff, NamesTheThreadThatCrashed) {
    addStandIn();
    const ChildResult child = crash({"thread"});
    ASSERT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    ASSERT_TRUE(reporterRan());
    const ZKExceptionContext context = record();
    const std::string thread = child.value("tid");
    ASSERT_FALSE(thread.empty());
    EXPECT_EQ(std::to_string(context.threadId), thread);
    EXPECT_NE(context.threadId, context.processId);
    EXPECT_EQ(cpuOf(context).faultAddress, hexValue(child.value("fault")));
}

// A single reporter-args entry shows the reporter was started once, even though two threads
// faulted.
TEST_F(CrashHandOff, TwoThreadsCrashingTogetherGiveOneReport) {
    addStandIn();
    const ChildResult child = crash({"two-threads"});
    ASSERT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    EXPECT_EQ(readFile(scratch_.path() / "reporter-args"), reporterPath().string() +
                                                               "\n--smname=" + kCrashMappingPrefix +
                                                               std::to_string(child.pid) + "\n");
    const ZKExceptionContext context = record();
    EXPECT_NE(context.threadId, context.processId);
    EXPECT_EQ(cpuOf(context).faultAddress, hexValue(child.value("fault")));
    EXPECT_FALSE(mappingLeft(child.pid));
}

struct SilentCase {
    const char* mode;
    int signalNumber;
    bool reporterPresent;
    const char* why;
};

TEST_F(CrashHandOff, SomeCrashesAreLeftToTheSystem) {
    // clang-format off
    const SilentCase cases[] = {
        {"trap",      SIGTRAP, true,  "a breakpoint is never reported"},
        {"exit",      SIGSEGV, true,  "the hook steps aside once the process exits"},
        {"no-folder", SIGSEGV, true,  "a failed installation leaves no hook"},
        {"foreign",   SIGSEGV, true,  "no frame of the program is on the faulting stack"},
        {"segv",      SIGSEGV, false, "no reporter beside the program"},
    };
    // clang-format on
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ": " + c.why);
        // Under ASan, the foreign thread starts from code in the program, so this case would not
        // stay silent.
        if (std::string_view(c.mode) == "foreign" && kAddressSanitizer) {
            // The sanitizer's thread start lies in the program, so the thread is ours there.
            continue;
        }
        // The reporter is removed on every case, so the last case runs with none beside the
        // program.
        fs::remove(reporterPath());
        fs::remove(scratch_.path() / "reporter-args");
        if (c.reporterPresent) {
            addStandIn();
        }
        std::vector<std::string> arguments = {c.mode};
        if (std::string_view(c.mode) == "foreign") {
            arguments.push_back(GLYPHOR_CRASH_FOREIGN);
        }
        const ChildResult child = crash(arguments);
        EXPECT_TRUE(child.diedBy(c.signalNumber)) << child.describe();
        EXPECT_FALSE(reporterRan()) << child.describe();
        EXPECT_FALSE(mappingLeft(child.pid));
        if (std::string_view(c.mode) == "no-folder") {
            // The first call fails for lack of a program folder, yet the second call still answers
            // already installed, and no report follows.
            EXPECT_EQ(child.value("install"), resultText(kCrashHookNoProgramFolder));
            EXPECT_EQ(child.value("again"), resultText(kCrashHookAlreadyInstalled));
        }
    }
}

// A reporter that hangs, and a helper it started: both are ended once the wait is over, the
// shared-memory object is removed and the process dies of its signal.
constexpr const char* kHangingStandIn = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$0" "$@" >> "$here/reporter-args"
sleep 120 >/dev/null 2>&1 </dev/null &
echo $! > "$here/helper-pid"
echo $$ > "$here/reporter-pid"
exec sleep 120 >/dev/null 2>&1 </dev/null
)";

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool processEnded(pid_t pid) {
    // The state letter comes two characters after the last ')'. rfind is used because the process
    // name can itself contain ')'. An empty or unreadable entry counts as ended.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || close + 2 >= stat.size() ||
           stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The crashing program sets a 1000 ms reporter timeout. After that, both the reporter and the
// helper it started must stop, checked every 10 ms for up to 20 s.
TEST_F(CrashHandOff, HungReporterIsEndedAfterTheWait) {
    writeFile(reporterPath(), kHangingStandIn);
    fs::permissions(reporterPath(), fs::perms::owner_all);
    const ChildResult child = crash({"slow-reporter", "1000"});
    ASSERT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    ASSERT_TRUE(reporterRan()) << child.describe();
    EXPECT_FALSE(mappingLeft(child.pid));
    for (const char* name : {"reporter-pid", "helper-pid"}) {
        SCOPED_TRACE(name);
        const std::string text = readFile(scratch_.path() / name);
        ASSERT_FALSE(text.empty());
        const pid_t pid = std::stoi(text);
        // The kill is sent before the crashed process ends; its delivery is what we wait for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!processEnded(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(processEnded(pid));
        // Kills what is still running, so a failed run leaves no sleeping processes behind.
        if (!processEnded(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
}

TEST_F(CrashHandOff, SecondInstallationChangesNothing) {
    addStandIn();
    // Installing twice must not add a second handler, as one report below shows.
    const ChildResult child = crash({"twice"});
    EXPECT_EQ(child.value("install"), resultText(kCrashHookInstalled));
    EXPECT_EQ(child.value("again"), resultText(kCrashHookAlreadyInstalled));
    EXPECT_TRUE(child.diedBy(SIGSEGV)) << child.describe();
    // One report, not two.
    EXPECT_EQ(readFile(scratch_.path() / "reporter-args"), reporterPath().string() +
                                                               "\n--smname=" + kCrashMappingPrefix +
                                                               std::to_string(child.pid) + "\n");
}

TEST_F(CrashHandOff, EarlierHandlerDecidesAfterTheReport) {
    addStandIn();
    const ChildResult child = crash({"previous"});
    // The program installs its own SIGSEGV handler before the hook. Exit code 42 comes from that
    // handler, and its text appearing after the reporter's shows the report ran first.
    EXPECT_TRUE(child.exitedWith(42)) << child.describe();
    const auto report = child.out.find("reporter ran");
    const auto previous = child.out.find("previous handler ran");
    ASSERT_NE(report, std::string::npos) << child.describe();
    ASSERT_NE(previous, std::string::npos) << child.describe();
    EXPECT_LT(report, previous);
}

} // namespace
} // namespace glyphor::app
