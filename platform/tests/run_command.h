#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace glyphor::platform::testing {

struct CommandOutcome {
    int status = -1; // the exit status; -1 when the command did not run or did not exit
    std::string out; // everything it wrote to standard output, NUL bytes included
};

// Runs a shell command line and collects its exit status and standard output.
inline CommandOutcome runCommand(const std::string& command) {
    CommandOutcome result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace glyphor::platform::testing
