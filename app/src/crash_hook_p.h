#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glyphor::app::detail {

// installCrashHook with the program's path given instead of read from /proc/self/exe; the
// command line still comes from /proc/self/cmdline.
std::uint32_t installCrashHook(std::string_view programPath);

// How long a crashed process waits for the reporter before it ends it (kCrashReporterTimeoutMs
// unless changed); tests set it short.
void setReporterTimeout(std::chrono::milliseconds timeout);

// The process's arguments as the kernel keeps them (argv, before any library consumed some).
std::vector<std::string> processArguments();

} // namespace glyphor::app::detail
