// A program that installs the crash hook and then fails on purpose, in the way its first argument
// names. Only the crash tests build and run it; nothing ships with it. It prints what the tests
// need to check the record against (as "key=value" lines) before it fails.
#include "crash_hook_p.h"
#include "glyphor/app/crash_hook.h"

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <latch>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using glyphor::app::installCrashHook;

// A page that stays reserved but may not be touched, so the fault address is exact and keeps
// the high half of a 64-bit address.
void* forbiddenPage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap");
        std::exit(3);
    }
    return page;
}

[[gnu::noinline]] void writeTo(void* address) {
    *static_cast<volatile int*>(address) = 1;
}

void printFault(void* address) {
    std::printf("pid=%d\ntid=%d\nfault=%" PRIxPTR "\nfunction=%" PRIxPTR "\n", getpid(), gettid(),
                reinterpret_cast<std::uintptr_t>(address),
                reinterpret_cast<std::uintptr_t>(&writeTo));
    std::fflush(stdout);
}

void faultNow() {
    void* page = forbiddenPage();
    printFault(page);
    writeTo(page);
}

[[gnu::noinline]] void busError() {
    FILE* file = std::tmpfile();
    void* view =
        file == nullptr ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
    if (view == MAP_FAILED) {
        std::perror("mmap");
        std::exit(3);
    }
    printFault(view);
    // The file is empty, so the mapped page has nothing behind it.
    std::printf("read=%d\n", *static_cast<volatile int*>(view));
}

[[gnu::noinline]] void illegalInstruction() {
    printFault(nullptr);
#if defined(__x86_64__)
    __builtin_trap(); // ud2
#else
    std::raise(SIGILL);
#endif
}

// The undefined-behaviour checker would catch the division before the processor does.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int divideByZero() {
    printFault(nullptr);
    volatile int zero = 0;
#if defined(__x86_64__)
    // Not 1 / zero: compilers turn 1 / x into a comparison that never traps.
    volatile int seven = 7;
    return seven / zero;
#else
    std::raise(SIGFPE);
    return zero;
#endif
}

// The fault happens inside the C library, called from here.
[[gnu::noinline]] void faultInLibrary() {
    void* page = forbiddenPage();
    printFault(page);
    void* (*volatile fill)(void*, int, std::size_t) = &std::memset;
    fill(page, 0, 64);
    // Work after the call keeps this frame on the stack (no tail call).
    std::printf("filled\n");
}

// Recurses until the stack runs out; the handler then has only its alternate stack.
[[gnu::noinline]] int overflowStack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) {
        return frame[0];
    }
    return overflowStack(depth + 1) + frame[0];
}

void previousHandler(int) {
    static const char kText[] = "previous handler ran\n";
    (void)!write(STDOUT_FILENO, kText, sizeof kText - 1);
    _exit(42);
}

void faultAtExit() {
    writeTo(forbiddenPage());
}

void printInstall(const char* label, std::uint32_t result) {
    std::printf("%s=0x%" PRIx32 "\n", label, result);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "previous") {
        std::signal(SIGSEGV, previousHandler);
    } else if (mode == "exit") {
        // Registered first, so it runs after the hook has stepped aside at exit.
        std::atexit(faultAtExit);
    } else if (mode == "no-folder") {
        printInstall("install", glyphor::app::detail::installCrashHook("glyphor"));
    }
    printInstall(mode == "no-folder" ? "again" : "install", installCrashHook());

    if (mode == "segv" || mode == "previous" || mode == "no-folder") {
        faultNow();
    } else if (mode == "slow-reporter" && argc > 2) {
        // The test's reporter never ends; a short wait keeps the test short.
        glyphor::app::detail::setReporterTimeout(std::chrono::milliseconds(std::atoi(argv[2])));
        faultNow();
    } else if (mode == "twice") {
        printInstall("again", installCrashHook());
        faultNow();
    } else if (mode == "thread") {
        std::thread([] { faultNow(); }).join();
    } else if (mode == "two-threads") {
        // Both fault at nearly the same moment; one report must come out whole.
        void* page = forbiddenPage();
        printFault(page);
        std::latch start(2);
        auto crash = [&start, page] {
            start.arrive_and_wait();
            writeTo(page);
        };
        std::thread first(crash);
        std::thread second(crash);
        first.join();
        second.join();
    } else if (mode == "bus") {
        busError();
    } else if (mode == "ill") {
        illegalInstruction();
    } else if (mode == "fpe") {
        return divideByZero();
    } else if (mode == "abort") {
        printFault(nullptr);
        std::abort();
    } else if (mode == "kill") {
        printFault(nullptr);
        std::raise(SIGSEGV);
    } else if (mode == "trap") {
        printFault(nullptr);
        std::raise(SIGTRAP);
    } else if (mode == "overflow") {
        printFault(nullptr);
        return overflowStack(0);
    } else if (mode == "library") {
        faultInLibrary();
    } else if (mode == "foreign" && argc > 2) {
        // The library starts a thread of its own that faults: no frame of ours is on its stack.
        void* library = dlopen(argv[2], RTLD_NOW);
        auto start = library == nullptr
                         ? nullptr
                         : reinterpret_cast<void (*)()>(dlsym(library, "crash_foreign_start"));
        if (start == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
            return 3;
        }
        printFault(nullptr);
        start();
    } else if (mode == "exit") {
        return 0;
    } else {
        std::fprintf(stderr, "unknown mode \"%s\"\n", argv[1]);
        return 3;
    }
    return 4; // still alive: the fault did not end the process
}
