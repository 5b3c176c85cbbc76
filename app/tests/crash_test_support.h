#pragma once

// Helpers for the crash tests: a scratch folder, whole files, and a child process run with its
// own environment and its output captured, waited for with a time limit. All from the shared
// test support (glyphor::test_support), under the names these tests use.

#include "byte_files.h"
#include "child_process.h"
#include "temp_folder.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace glyphor::app::testing {

namespace fs = std::filesystem;

class ScratchFolder : public platform::testing::TempFolder {
public:
    ScratchFolder()
        : TempFolder("crash") {}
};

using ChildResult = platform::testing::ProcessResult;
using platform::testing::RunOptions;
using platform::testing::runProcess;

inline std::string readFile(const fs::path& file) {
    return platform::testing::readText(file);
}

inline void writeFile(const fs::path& file, const std::string& text) {
    platform::testing::writeText(file, text);
}

inline ChildResult runProcess(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& changes,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    RunOptions options;
    options.changes = changes;
    options.limit = limit;
    return platform::testing::runProcess(argv, options);
}

} // namespace glyphor::app::testing
