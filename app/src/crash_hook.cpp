#include "glyphor/app/crash_hook.h"

#include "crash_hook_p.h"
#include "glyphor/app/command_line.h"
#include "glyphor/app/crash_record.h"
#include "glyphor/platform/shared_memory.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <link.h>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

namespace glyphor::app {
namespace {

constexpr const char* kLogModule = "CrashHook";

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kCrashSignals);

// Executable segments of the module that holds the hook; PT_LOAD segments are few.
constexpr std::size_t kMaxTextRanges = 16;
// A chain longer than this is not followed further: the walk must end even on a corrupt stack.
constexpr int kMaxFrames = 512;
// Where the chain breaks, this much of the stack above the stack pointer is searched instead.
constexpr std::size_t kStackScanBytes = 64 * 1024;
constexpr std::size_t kAltStackBytes = 256 * 1024;
// How often the crashed process looks whether the reporter has ended.
constexpr long kReporterPollNanoseconds = 20L * 1000 * 1000;

struct AddressRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Everything the handler needs is made at installation and lives here, in static storage, so
// that the handler never allocates.
struct CrashHook {
    std::mutex installLock; // installation and the exit step; never taken by the handler
    std::atomic<bool> installed{false};
    std::atomic<bool> disabled{false};
    // The kernel thread id of the thread that is reporting, 0 when none: a second thread that
    // crashes meanwhile waits, so the first report is not cut short by the process ending.
    std::atomic<pid_t> reportingThread{0};
    std::atomic<bool> reported{false}; // a reporter ran; set for good

    ZKExceptionContext context{};
    char reporterPath[PATH_MAX] = {};
    char mappingName[platform::kMaxSharedMemoryName + 1] = {};
    char mappingOption[sizeof(kCrashMappingOption) + platform::kMaxSharedMemoryName] = {};
    pid_t installedPid = 0;
    // A reporter still running after this long is ended, so a hung one cannot keep the crashed
    // process (and the window's lock) alive for ever.
    std::atomic<long> reporterTimeoutMs{kCrashReporterTimeoutMs};

    struct sigaction previous[kSignalCount] = {};
    AddressRange text[kMaxTextRanges] = {};
    std::size_t textCount = 0;
};

CrashHook g_hook;

std::size_t signalIndex(int signalNumber) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == signalNumber) {
            return i;
        }
    }
    return kSignalCount;
}

// --- Async-signal-safe helpers -------------------------------------------------------------

// Appends text at out[*used], keeping one place for the NUL; returns false when cut short.
bool appendText(char* out, std::size_t capacity, std::size_t* used, const char* text) {
    while (*text != '\0') {
        if (*used + 1 >= capacity) {
            out[*used] = '\0';
            return false;
        }
        out[(*used)++] = *text++;
    }
    out[*used] = '\0';
    return true;
}

bool appendDecimal(char* out, std::size_t capacity, std::size_t* used, unsigned long value) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char reversed[24];
    for (std::size_t i = 0; i < count; ++i) {
        reversed[i] = digits[count - 1 - i];
    }
    reversed[count] = '\0';
    return appendText(out, capacity, used, reversed);
}

// "zkbugreport_<pid>" and "--smname=zkbugreport_<pid>" for the given process.
void formatMappingName(pid_t pid) {
    std::size_t used = 0;
    appendText(g_hook.mappingName, sizeof g_hook.mappingName, &used, kCrashMappingPrefix);
    appendDecimal(g_hook.mappingName, sizeof g_hook.mappingName, &used,
                  static_cast<unsigned long>(pid));
    used = 0;
    appendText(g_hook.mappingOption, sizeof g_hook.mappingOption, &used, kCrashMappingOption);
    appendText(g_hook.mappingOption, sizeof g_hook.mappingOption, &used, g_hook.mappingName);
}

bool inOwnText(std::uintptr_t address) {
    for (std::size_t i = 0; i < g_hook.textCount; ++i) {
        if (address >= g_hook.text[i].begin && address < g_hook.text[i].end) {
            return true;
        }
    }
    return false;
}

// Reads memory that may not be mapped without faulting: the kernel stops at the first page it
// cannot read and reports how much it copied. -1 when nothing could be read.
ssize_t readOwnMemory(std::uintptr_t address, void* out, std::size_t length) {
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
}

// Whether a return address into our code lies on the stack above stackPointer.
bool stackHoldsOwnCode(std::uintptr_t stackPointer) {
    std::uintptr_t address = stackPointer & ~(alignof(std::uintptr_t) - 1);
    std::uintptr_t words[512];
    for (std::size_t scanned = 0; scanned < kStackScanBytes; scanned += sizeof words) {
        const ssize_t got = readOwnMemory(address, words, sizeof words);
        if (got <= 0) {
            return false;
        }
        const std::size_t count = static_cast<std::size_t>(got) / sizeof words[0];
        for (std::size_t i = 0; i < count; ++i) {
            if (inOwnText(words[i])) {
                return true;
            }
        }
        if (static_cast<std::size_t>(got) < sizeof words) {
            return false; // the end of the stack's mapping
        }
        address += sizeof words;
    }
    return false;
}

// Whether a frame-pointer chain starting at frame passes through our code.
bool frameChainHoldsOwnCode(std::uintptr_t frame) {
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        if (frame == 0 || frame % alignof(std::uintptr_t) != 0) {
            return false;
        }
        std::uintptr_t words[2]; // saved frame pointer, return address
        if (readOwnMemory(frame, words, sizeof words) != static_cast<ssize_t>(sizeof words)) {
            return false;
        }
        if (inOwnText(words[1])) {
            return true;
        }
        // Stacks grow down, so a caller's frame lies above; anything else is a broken chain.
        if (words[0] <= frame) {
            return false;
        }
        frame = words[0];
    }
    return false;
}

// Whether the crash happened in, or was called from, the module that holds the hook: the faulting
// instruction, or a return address on the frame-pointer chain, lies in its code. The C library
// and most distribution libraries are built without frame pointers, so a chain that enters them
// (abort, raise, a callback from a toolkit) breaks; the stack above the stack pointer is then
// searched for an address in our code. That may also count a stale address, so a doubtful crash
// is reported rather than lost.
bool concernsProgram(std::uintptr_t instruction, std::uintptr_t frame, std::uintptr_t stack) {
    if (g_hook.textCount == 0) {
        return true;
    }
    if (inOwnText(instruction)) {
        return true;
    }
    return frameChainHoldsOwnCode(frame) || stackHoldsOwnCode(stack);
}

void fillProcessorContext(int signalNumber, const siginfo_t* info, const ucontext_t* uc,
                          CrashCpuContext* cpu) {
    cpu->layoutVersion = kCrashCpuLayoutVersion;
    cpu->signalNumber = static_cast<std::uint32_t>(signalNumber);
    cpu->siginfoAddress = reinterpret_cast<std::uintptr_t>(info);
    if (info != nullptr) {
        cpu->signalCode = info->si_code;
        // si_addr shares its place with si_pid: it means an address only for a kernel fault.
        if (info->si_code > 0) {
            cpu->faultAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
        } else {
            cpu->senderProcessId = info->si_pid;
        }
    }
    if (uc == nullptr) {
        return;
    }
#if defined(__x86_64__)
    const greg_t* gregs = uc->uc_mcontext.gregs;
    cpu->machine = kCrashMachineX86_64;
    cpu->instructionPointer = static_cast<std::uint64_t>(gregs[REG_RIP]);
    cpu->stackPointer = static_cast<std::uint64_t>(gregs[REG_RSP]);
    cpu->framePointer = static_cast<std::uint64_t>(gregs[REG_RBP]);
    static_assert(NGREG <= std::size(CrashCpuContext{}.registers));
    cpu->registerCount = NGREG;
    for (int i = 0; i < NGREG; ++i) {
        cpu->registers[i] = static_cast<std::uint64_t>(gregs[i]);
    }
#elif defined(__aarch64__)
    const auto& mc = uc->uc_mcontext;
    cpu->machine = kCrashMachineAArch64;
    cpu->instructionPointer = mc.pc;
    cpu->stackPointer = mc.sp;
    cpu->framePointer = mc.regs[29];
    for (int i = 0; i < 31; ++i) {
        cpu->registers[i] = mc.regs[i];
    }
    cpu->registers[31] = mc.sp;
    cpu->registers[32] = mc.pc;
    cpu->registers[33] = mc.pstate;
    cpu->registerCount = 34;
#endif
}

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / (1000 * 1000);
}

// Waits for the reporter until the time-out; then ends it, and whatever it started, for good.
void waitForReporter(pid_t child) {
    const long long deadline = monotonicMs() + g_hook.reporterTimeoutMs.load();
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) {
            return;
        }
        if (monotonicMs() >= deadline) {
            break;
        }
        timespec pause{0, kReporterPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    kill(-child, SIGKILL); // its process group
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void runReporter() {
    char* argv[] = {g_hook.reporterPath, g_hook.mappingOption, nullptr};
    // A raw clone without CLONE_VM: a plain fork would run the fork handlers, which take locks
    // that the crashed thread may hold (malloc's among them), and vfork would let the child run
    // on our stack, which instrumented builds do not survive. The child only resets its signal
    // mask, makes a process group of its own (so that a hung reporter can be ended with all it
    // started), closes what it should not inherit and execs.
    const auto child =
        static_cast<pid_t>(syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L));
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        syscall(SYS_close_range, 3L, static_cast<long>(~0U), 0L);
        execve(g_hook.reporterPath, argv, environ);
        _exit(127);
    }
    if (child < 0) {
        return;
    }
    setpgid(child, child); // either side may run first
    waitForReporter(child);
}

// True when a reporter was started (and has ended).
bool reportCrash(int signalNumber, siginfo_t* info, void* ucontextPointer, pid_t thread) {
    const auto* uc = static_cast<const ucontext_t*>(ucontextPointer);
    CrashCpuContext cpu{};
    fillProcessorContext(signalNumber, info, uc, &cpu);
    // Without a reporter to read it, the record would be made for nobody.
    if (!concernsProgram(cpu.instructionPointer, cpu.framePointer, cpu.stackPointer) ||
        access(g_hook.reporterPath, X_OK) != 0) {
        return false;
    }
    // A child forked without exec carries the hook but has its own process id.
    const pid_t pid = getpid();
    if (pid != g_hook.installedPid) {
        formatMappingName(pid);
    }
    platform::CSharingMemory<ZKExceptionContext> block;
    if (!block.create(g_hook.mappingName)) {
        return false;
    }
    ZKExceptionContext& context = g_hook.context;
    context.processId = static_cast<std::uint32_t>(pid);
    context.threadId = static_cast<std::uint32_t>(thread);
    context.exceptionPointers = static_cast<std::uint32_t>(cpu.siginfoAddress);
    context.exceptionCode = static_cast<std::uint32_t>(signalNumber);
    context.exceptionAddress = static_cast<std::uint32_t>(cpu.instructionPointer);
    std::memcpy(context.processorContext, &cpu, sizeof cpu);
    std::memcpy(block.record(), &context, sizeof context);
    runReporter();
    block.close();
    return true;
}

void crashHandler(int signalNumber, siginfo_t* info, void* ucontextPointer) {
    const int savedErrno = errno;
    const pid_t thread = gettid();
    pid_t expected = 0;
    while (!g_hook.reportingThread.compare_exchange_strong(expected, thread)) {
        if (expected == thread) {
            break;
        }
        expected = 0;
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // Once one crash is reported the process is on its way out: a thread that faulted at the
    // same time and waited above must not report it a second time.
    if (!g_hook.disabled.load() && !g_hook.reported.load()) {
        g_hook.reported.store(reportCrash(signalNumber, info, ucontextPointer, thread));
    }
    // The earlier disposition decides what happens now. A fault the kernel raised comes back
    // when the instruction is retried on return; a signal that was sent (kill, raise, abort)
    // must be sent again. It stays pending until this handler returns, as every signal is
    // blocked here.
    const std::size_t index = signalIndex(signalNumber);
    if (index < kSignalCount) {
        sigaction(signalNumber, &g_hook.previous[index], nullptr);
    }
    if (info == nullptr || info->si_code <= 0 || signalNumber == SIGABRT) {
        syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(thread),
                static_cast<long>(signalNumber));
    }
    g_hook.reportingThread.store(0);
    errno = savedErrno;
}

void disableAtExit() {
    std::lock_guard lock(g_hook.installLock);
    g_hook.disabled.store(true);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kCrashSignals[i], &g_hook.previous[i], nullptr);
    }
}

// --- Installation ---------------------------------------------------------------------------

int collectTextRanges(dl_phdr_info* info, std::size_t, void* data) {
    const auto probe = *static_cast<std::uintptr_t*>(data);
    AddressRange ranges[kMaxTextRanges];
    std::size_t count = 0;
    bool holdsProbe = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0 || count == kMaxTextRanges) {
            continue;
        }
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        ranges[count++] = {begin, begin + header.p_memsz};
        holdsProbe = holdsProbe || (probe >= begin && probe < begin + header.p_memsz);
    }
    if (!holdsProbe) {
        return 0;
    }
    std::copy(ranges, ranges + count, g_hook.text);
    g_hook.textCount = count;
    return 1;
}

void copyTruncated(char16_t* field, std::size_t units, std::u16string_view text) {
    const std::u16string_view kept = platform::leftWholeCharacters(text, units - 1);
    std::copy(kept.begin(), kept.end(), field);
    field[kept.size()] = u'\0';
}

bool installAlternateStack() {
    const long minimum = sysconf(_SC_SIGSTKSZ);
    const std::size_t size =
        std::max(kAltStackBytes, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    void* memory =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size);
        return false;
    }
    // The stack stays for the life of the process: the handler may need it until the end.
    return true;
}

std::uint32_t install(std::string_view programPath) {
    std::lock_guard lock(g_hook.installLock);
    if (g_hook.installed.exchange(true)) {
        return kCrashHookAlreadyInstalled;
    }
    const std::size_t slash = programPath.rfind('/');
    if (slash == std::string_view::npos) {
        stats::Log(stats::kLogFailure, kLogModule,
                   "installCrashHook: the program path \"%.*s\" has no folder; no crash reports.",
                   static_cast<int>(programPath.size()), programPath.data());
        return kCrashHookNoProgramFolder;
    }
    std::string reporter(programPath.substr(0, slash + 1));
    reporter += kCrashReporterName;
    // A cut path could name some other program, so a path that does not fit names none: the
    // hook still runs, and crashes go to the earlier handlers unreported.
    if (reporter.size() < sizeof g_hook.reporterPath) {
        std::copy(reporter.begin(), reporter.end(), g_hook.reporterPath);
    } else {
        stats::Log(stats::kLogFailure, kLogModule,
                   "installCrashHook: the reporter's path is too long; no crash reports.");
    }

    const std::vector<std::string> arguments = detail::processArguments();
    copyTruncated(g_hook.context.commandLine, std::size(g_hook.context.commandLine),
                  platform::utf8ToUtf16(quoteCommandLine(arguments)));
    copyTruncated(g_hook.context.emptyText, std::size(g_hook.context.emptyText), u"");
    copyTruncated(g_hook.context.productTag, std::size(g_hook.context.productTag),
                  kCrashProductTag);

    g_hook.installedPid = getpid();
    formatMappingName(g_hook.installedPid);

    auto probe = reinterpret_cast<std::uintptr_t>(&crashHandler);
    dl_iterate_phdr(collectTextRanges, &probe);

    if (!installAlternateStack()) {
        stats::Log(stats::kLogFailure, kLogModule,
                   "installCrashHook: no alternate signal stack; stack overflows go unreported.");
    }
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        sigaction(kCrashSignals[i], &action, &g_hook.previous[i]);
        if ((g_hook.previous[i].sa_flags & SA_SIGINFO) != 0 &&
            g_hook.previous[i].sa_sigaction == crashHandler) {
            g_hook.previous[i] = {};
            g_hook.previous[i].sa_handler = SIG_DFL;
        }
    }
    std::atexit(disableAtExit);
    return kCrashHookInstalled;
}

} // namespace

std::uint32_t installCrashHook() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return install({});
    }
    return install(std::string_view(path, static_cast<std::size_t>(length)));
}

namespace detail {

std::uint32_t installCrashHook(std::string_view programPath) {
    return install(programPath);
}

void setReporterTimeout(std::chrono::milliseconds timeout) {
    g_hook.reporterTimeoutMs.store(static_cast<long>(timeout.count()));
}

std::vector<std::string> processArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

} // namespace detail
} // namespace glyphor::app
