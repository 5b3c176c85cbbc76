#pragma once

#include <cstddef>
#include <cstdint>

// The record a crashed process hands to the crash reporter through shared memory. The reporter
// reads it by offset, so the layout is fixed: every integer little-endian, texts UTF-16LE and
// NUL-terminated within their field (cut off when longer). Header-only, so that the reporter
// shares it without linking the application.
namespace glyphor::app {

// clang-format off
struct ZKExceptionContext {
    std::uint32_t reserved0;               //     0: left 0 for the reporter
    std::uint32_t exceptionAddress;        //     4: low 32 bits of the faulting instruction
    std::uint32_t exceptionPointers;       //     8: low 32 bits of the siginfo_t address
    std::uint32_t exceptionCode;           //    12: the signal number
    std::uint32_t processId;               //    16
    std::uint32_t threadId;                //    20: the kernel's id of the faulting thread
    std::uint8_t processorContext[716];    //    24: a CrashCpuContext, see below
    char16_t commandLine[4096];            //   740: argv joined, quoted where needed
    std::uint8_t reserved1[13392];         //  8932: left 0 for the reporter
    char16_t emptyText[64];                // 22324: always the empty string
    char16_t productTag[64];               // 22452: kCrashProductTag
};
// clang-format on

static_assert(sizeof(ZKExceptionContext) == 22580);
static_assert(offsetof(ZKExceptionContext, processorContext) == 24);
static_assert(offsetof(ZKExceptionContext, commandLine) == 740);
static_assert(offsetof(ZKExceptionContext, reserved1) == 8932);
static_assert(offsetof(ZKExceptionContext, emptyText) == 22324);
static_assert(offsetof(ZKExceptionContext, productTag) == 22452);

inline constexpr char16_t kCrashProductTag[] = u"glyphor";
// "zkbugreport_" + the crashed process's id in decimal.
inline constexpr char kCrashMappingPrefix[] = "zkbugreport_";
// The reporter gets the mapping name as "--smname=" + name.
inline constexpr char kCrashMappingOption[] = "--smname=";
inline constexpr char kCrashReporterName[] = "bugreport";

// The 716-byte processor-context area is ours to define on Linux. The 32-bit address fields above
// hold only the low halves of 64-bit addresses; the full values live here. Byte offsets are
// relative to the area (add 24 for the record); the last 4 bytes of the area stay 0.
// clang-format off
struct CrashCpuContext {
    std::uint32_t layoutVersion;       //  0: kCrashCpuLayoutVersion
    std::uint32_t machine;             //  4: ELF machine of the crashed process (kCrashMachine...)
    std::uint32_t signalNumber;        //  8
    std::int32_t signalCode;           // 12: si_code (SEGV_MAPERR, ILL_ILLOPN, SI_USER, ...)
    std::uint64_t faultAddress;        // 16: si_addr: the address that was touched
    std::uint64_t instructionPointer;  // 24
    std::uint64_t stackPointer;        // 32
    std::uint64_t framePointer;        // 40
    std::uint64_t siginfoAddress;      // 48
    std::uint32_t registerCount;       // 56: valid entries of registers
    std::int32_t senderProcessId;      // 60: si_pid for a signal sent by a process, else 0
    std::uint64_t registers[81];       // 64: the general registers in the kernel's ucontext order
};
// clang-format on
static_assert(sizeof(CrashCpuContext) == 712);
static_assert(offsetof(CrashCpuContext, registers) == 64);

inline constexpr std::uint32_t kCrashCpuLayoutVersion = 1;
// Register order for kCrashMachineX86_64: r8-r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip,
// eflags, csgsfs, err, trapno, oldmask, cr2 (23 entries, the kernel's gregs).
inline constexpr std::uint32_t kCrashMachineX86_64 = 62;
// Register order for kCrashMachineAArch64: x0-x30, sp, pc, pstate (34 entries).
inline constexpr std::uint32_t kCrashMachineAArch64 = 183;

} // namespace glyphor::app
