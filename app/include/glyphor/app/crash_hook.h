#pragma once

#include <cstdint>

// Hands a crash of this process to the input method's crash reporter. Once installed, a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) that concerns the program (the faulting
// instruction, a frame of the frame-pointer chain or, where that chain breaks in a library built
// without frame pointers, an address on the stack lies in the program's own code) fills a
// ZKExceptionContext (glyphor/app/crash_record.h) in the shared-memory object
// "zkbugreport_<pid>", starts "bugreport" from the program's folder with "--smname=" and that
// name, waits until it ends (at most kCrashReporterTimeoutMs; a reporter still running then is
// killed, with every process of its process group), removes the object and lets the signal take
// its course: whatever handled the signal before the hook (by default the kernel, which ends the
// process with that signal) decides. SIGTRAP (breakpoints) is never reported. At process exit
// the hook steps aside and the earlier handlers are put back.
//
// The handler makes async-signal-safe calls only. It runs on an alternate signal stack on the
// thread that installed the hook, so a stack overflow there is still reported; other threads
// have no alternate stack, so an overflow on them ends the process without a report.
namespace glyphor::app {

inline constexpr std::uint32_t kCrashHookInstalled = 0;
// A second installation changes nothing.
inline constexpr std::uint32_t kCrashHookAlreadyInstalled = 0x810A0001;
// The program's own path has no folder part (or cannot be read); the hook stays off.
inline constexpr std::uint32_t kCrashHookNoProgramFolder = 0x810A0002;

// A reporter gets this long to read the record and save its report.
inline constexpr long kCrashReporterTimeoutMs = 30 * 1000;

// Call early, from the first thread. Failures are logged; the program runs on without the hook.
std::uint32_t installCrashHook();

} // namespace glyphor::app
