// The crash reporter a crashed Glyphor starts: reads the ZKExceptionContext the crashed process
// left in shared memory and keeps it as a readable text file in the user data folder.
//
// The record's layout is in glyphor/app/crash_record.h. On Linux the 32-bit address fields hold
// only the low halves of 64-bit addresses, so the report takes the full values from the
// processor-context area (CrashCpuContext: signal code, fault address, instruction, stack and
// frame pointers, the general registers in the kernel's order) and falls back to the 32-bit
// fields when that area holds a layout it does not know. While the crashed process waits for us
// (we are its child), its code mappings are read from /proc as well, so that the instruction can
// be placed in a file and handed to addr2line.
#include "glyphor/app/crash_record.h"
#include "glyphor/config/environment.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/shared_memory.h"
#include "glyphor/platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using glyphor::Result;
using glyphor::app::CrashCpuContext;
using glyphor::app::ZKExceptionContext;

constexpr int kExitSaved = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kReportFolder = "CrashReports";

constexpr const char* kUsage =
    "usage: bugreport --smname=NAME\n"
    "\n"
    "Reads the crash record a crashed Glyphor left in the shared-memory object NAME\n"
    "(/dev/shm/NAME) and saves it as a text report in the user data folder, under\n"
    "CrashReports (by default ~/.local/share/Zenku/ZenkuPinyin/CrashReports). Prints the\n"
    "report's path. Exit status: 0 saved, 1 record missing or unreadable or report not\n"
    "written, 2 wrong usage.\n";

std::string hex64(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    return text;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

// NUL-terminated within the field; a field without NUL is read to its end.
std::string fieldText(const char16_t* field, std::size_t units) {
    std::size_t length = 0;
    while (length < units && field[length] != u'\0') {
        ++length;
    }
    return glyphor::platform::utf16ToUtf8(std::u16string_view(field, length));
}

std::string signalName(std::uint32_t number) {
    switch (number) {
    case SIGSEGV:
        return "SIGSEGV (invalid memory access)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    case SIGFPE:
        return "SIGFPE (arithmetic error)";
    case SIGABRT:
        return "SIGABRT (aborted)";
    case SIGTRAP:
        return "SIGTRAP (breakpoint)";
    default:
        return "signal " + std::to_string(number);
    }
}

// The meaning of si_code; the numbers repeat across signals, so the signal picks the table.
std::string signalCodeName(std::uint32_t signalNumber, std::int32_t code) {
    struct Entry {
        int signalNumber; // 0: any signal
        int code;
        const char* text;
    };
    // clang-format off
    static constexpr Entry kCodes[] = {
        {0, SI_USER, "SI_USER: sent by kill"},
        {0, SI_QUEUE, "SI_QUEUE: sent by sigqueue"},
        {0, SI_TKILL, "SI_TKILL: sent by tkill or raise"},
        {0, SI_KERNEL, "SI_KERNEL: sent by the kernel"},
        {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR: address not mapped"},
        {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR: no permission for the mapped address"},
        {SIGBUS, BUS_ADRALN, "BUS_ADRALN: misaligned address"},
        {SIGBUS, BUS_ADRERR, "BUS_ADRERR: address beyond the object"},
        {SIGBUS, BUS_OBJERR, "BUS_OBJERR: hardware error"},
        {SIGILL, ILL_ILLOPC, "ILL_ILLOPC: illegal opcode"},
        {SIGILL, ILL_ILLOPN, "ILL_ILLOPN: illegal operand"},
        {SIGILL, ILL_ILLADR, "ILL_ILLADR: illegal addressing mode"},
        {SIGILL, ILL_ILLTRP, "ILL_ILLTRP: illegal trap"},
        {SIGILL, ILL_PRVOPC, "ILL_PRVOPC: privileged opcode"},
        {SIGFPE, FPE_INTDIV, "FPE_INTDIV: integer division by zero"},
        {SIGFPE, FPE_INTOVF, "FPE_INTOVF: integer overflow"},
        {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV: floating-point division by zero"},
        {SIGFPE, FPE_FLTINV, "FPE_FLTINV: invalid floating-point operation"},
    };
    // clang-format on
    for (const Entry& entry : kCodes) {
        if (entry.code == code &&
            (entry.signalNumber == 0 || entry.signalNumber == static_cast<int>(signalNumber))) {
            return std::to_string(code) + " " + entry.text;
        }
    }
    return std::to_string(code);
}

std::string registerName(std::uint32_t machine, std::uint32_t index) {
    if (machine == glyphor::app::kCrashMachineX86_64) {
        static constexpr const char* kNames[] = {"r8",     "r9",  "r10",    "r11",     "r12", "r13",
                                                 "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
                                                 "rdx",    "rax", "rcx",    "rsp",     "rip", "efl",
                                                 "csgsfs", "err", "trapno", "oldmask", "cr2"};
        if (index < std::size(kNames)) {
            return kNames[index];
        }
    } else if (machine == glyphor::app::kCrashMachineAArch64) {
        if (index < 31) {
            return "x" + std::to_string(index);
        }
        static constexpr const char* kNames[] = {"sp", "pc", "pstate"};
        if (index - 31 < std::size(kNames)) {
            return kNames[index - 31];
        }
    }
    return "r" + std::to_string(index);
}

std::string machineName(std::uint32_t machine) {
    if (machine == glyphor::app::kCrashMachineX86_64) {
        return "x86-64";
    }
    if (machine == glyphor::app::kCrashMachineAArch64) {
        return "AArch64";
    }
    return "machine " + std::to_string(machine);
}

// An executable mapping of the crashed process, from /proc/<pid>/maps.
struct CodeMapping {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t fileOffset = 0;
    std::string path;
};

std::vector<CodeMapping> parseCodeMappings(std::istream& maps) {
    std::vector<CodeMapping> mappings;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> range >> permissions >> offset >> device >> inode;
        const auto dash = range.find('-');
        if (!fields || dash == std::string::npos || permissions.size() < 3 ||
            permissions[2] != 'x') {
            continue;
        }
        CodeMapping mapping;
        std::string path;
        std::getline(fields >> std::ws, path);
        const auto begin = glyphor::platform::parseNumber<std::uint64_t>(
            std::string_view(range).substr(0, dash), 16);
        const auto end = glyphor::platform::parseNumber<std::uint64_t>(
            std::string_view(range).substr(dash + 1), 16);
        const auto fileOffset = glyphor::platform::parseNumber<std::uint64_t>(offset, 16);
        if (!begin || !end || !fileOffset) {
            continue;
        }
        mapping.begin = *begin;
        mapping.end = *end;
        mapping.fileOffset = *fileOffset;
        mapping.path = path.empty() ? "(anonymous)" : path;
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

// Where an address lies, as "file + offset in the file" (what addr2line takes); empty when it
// lies in no known code.
std::string locate(const std::vector<CodeMapping>& mappings, std::uint64_t address) {
    for (const CodeMapping& mapping : mappings) {
        if (address >= mapping.begin && address < mapping.end) {
            return " (" + mapping.path + " + " +
                   hex64(address - mapping.begin + mapping.fileOffset) + ")";
        }
    }
    return {};
}

std::string formatTime(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// mappings: the crashed process's code, empty when unknown.
std::string formatReport(const ZKExceptionContext& record, std::time_t now,
                         const std::vector<CodeMapping>& mappings) {
    CrashCpuContext cpu{};
    std::memcpy(&cpu, record.processorContext, sizeof cpu);
    const bool knownLayout = cpu.layoutVersion == glyphor::app::kCrashCpuLayoutVersion;

    std::string out = "Glyphor crash report\n\n";
    auto line = [&out](std::string_view label, const std::string& value) {
        out += label;
        out += ": ";
        out += value;
        out += '\n';
    };
    line("written", formatTime(now));
    line("product", fieldText(record.productTag, std::size(record.productTag)));
    line("process id", std::to_string(record.processId));
    line("thread id", std::to_string(record.threadId));
    line("signal", std::to_string(record.exceptionCode) + " " + signalName(record.exceptionCode));
    if (knownLayout) {
        line("signal code", signalCodeName(cpu.signalNumber, cpu.signalCode));
        if (cpu.signalCode > 0) {
            line("fault address", hex64(cpu.faultAddress));
        } else {
            line("sent by process", std::to_string(cpu.senderProcessId));
        }
        line("instruction pointer",
             hex64(cpu.instructionPointer) + locate(mappings, cpu.instructionPointer));
        line("stack pointer", hex64(cpu.stackPointer));
        line("frame pointer", hex64(cpu.framePointer));
        line("signal information at", hex64(cpu.siginfoAddress));
    } else {
        // Only the low halves are known without the processor-context area.
        line("instruction pointer (low 32 bits)", hex32(record.exceptionAddress));
        line("signal information at (low 32 bits)", hex32(record.exceptionPointers));
        line("processor context", "layout " + std::to_string(cpu.layoutVersion) + " not known");
    }
    line("command line", fieldText(record.commandLine, std::size(record.commandLine)));

    if (knownLayout && cpu.registerCount > 0) {
        const std::uint32_t count =
            std::min<std::uint32_t>(cpu.registerCount, std::size(cpu.registers));
        out += "\nregisters (" + machineName(cpu.machine) + "):\n";
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string name = registerName(cpu.machine, i);
            name.resize(std::max<std::size_t>(name.size(), 8), ' ');
            out += "  " + name + hex64(cpu.registers[i]) + (i % 3 == 2 ? "\n" : "");
        }
        if (count % 3 != 0) {
            out += '\n';
        }
    }
    if (!mappings.empty()) {
        out += "\ncode mappings (start, end, file offset, file):\n";
        for (const CodeMapping& mapping : mappings) {
            out += "  " + hex64(mapping.begin) + " " + hex64(mapping.end) + " " +
                   hex64(mapping.fileOffset) + " " + mapping.path + "\n";
        }
    }
    return out;
}

std::string errorText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Saves the whole text, durably, under the first free name of base + ".txt", base + "-2.txt",
// ...: an existing report is never replaced, and a reader never sees half a report. A temporary
// file left by a reporter that was killed while writing is swept by a later one.
Result<fs::path> saveReport(const fs::path& folder, const std::string& base,
                            const std::string& text) {
    for (int attempt = 1; attempt < 1000; ++attempt) {
        std::string name = base;
        if (attempt > 1) {
            name += '-';
            name += std::to_string(attempt);
        }
        name += ".txt";
        const fs::path target = folder / name;
        auto made = glyphor::platform::createFileAtomically(
            target, text, glyphor::platform::Durability::Flush, 0600);
        if (!made) {
            return made.error();
        }
        if (*made == glyphor::platform::CreateOutcome::Created) {
            return target;
        }
    }
    return glyphor::makeError("no free report name in " + folder.string());
}

Result<fs::path> reportFolder() {
    const fs::path data = glyphor::config::GetUserDataFolder();
    if (data.empty()) {
        return glyphor::makeError("no user data folder: neither HOME nor XDG_DATA_HOME is set");
    }
    const fs::path folder = data / kReportFolder;
    // Reports hold command lines, which may carry private text: this user only.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return glyphor::makeError(errorText("cannot create", folder));
    }
    return folder;
}

std::string reportBaseName(const ZKExceptionContext& record, std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    return std::string("crash-") + stamp + "-" + std::to_string(record.processId);
}

} // namespace

int main(int argc, char** argv) {
    std::string name;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return kExitSaved;
        }
        if (argument.starts_with(glyphor::app::kCrashMappingOption)) {
            name = argument.substr(std::strlen(glyphor::app::kCrashMappingOption));
            named = true;
        } else if (argument == "--smname" && i + 1 < argc) {
            name = argv[++i];
            named = true;
        } else {
            std::fprintf(stderr, "bugreport: unknown argument \"%s\"\n%s", argv[i], kUsage);
            return kExitUsage;
        }
    }
    if (!named || name.empty()) {
        std::fprintf(stderr, "bugreport: the shared-memory name is missing\n%s", kUsage);
        return kExitUsage;
    }

    glyphor::platform::CSharingMemory<ZKExceptionContext> block;
    if (auto opened = block.openReadOnly(name); !opened) {
        std::fprintf(stderr, "bugreport: %s\n", opened.error().message.c_str());
        return kExitFailed;
    }
    // A private copy: the crashed process removes the object once we end.
    ZKExceptionContext record{};
    std::memcpy(&record, block.record(), sizeof record);
    block.close();

    // The crashed process waits for us while we run, so its code mappings can still be read; a
    // record handed over by anyone else is reported without them.
    std::vector<CodeMapping> mappings;
    if (static_cast<std::uint32_t>(getppid()) == record.processId) {
        std::ifstream maps("/proc/" + std::to_string(record.processId) + "/maps");
        mappings = parseCodeMappings(maps);
    }

    const std::time_t now = std::time(nullptr);
    const auto folder = reportFolder();
    if (!folder) {
        std::fprintf(stderr, "bugreport: %s\n", folder.error().message.c_str());
        return kExitFailed;
    }
    const auto saved =
        saveReport(*folder, reportBaseName(record, now), formatReport(record, now, mappings));
    if (!saved) {
        std::fprintf(stderr, "bugreport: %s\n", saved.error().message.c_str());
        return kExitFailed;
    }
    std::printf("Crash report saved to %s\n", saved->c_str());
    return kExitSaved;
}
