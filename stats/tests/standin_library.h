#pragma once

#include <algorithm>
#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace glyphor::stats::testing {

// The stand-in library is loaded by the test, as another component of the input method would
// load the real one; the bridge must find it without loading anything itself.
class StandinLibrary {
public:
    StandinLibrary() {
        handle_ = dlopen(ZKXLOG_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            throw std::runtime_error(dlerror());
        }
        take_ = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle_, "ZkxStandinTakeLines"));
        indent_ = reinterpret_cast<int (*)()>(dlsym(handle_, "ZkxStandinIndent"));
    }
    std::string takeLines() {
        std::string out(1 << 16, '\0');
        size_t n = take_(out.data(), out.size());
        out.resize(std::min(n, out.size() - 1));
        return out;
    }
    int indent() { return indent_(); }

private:
    void* handle_;
    size_t (*take_)(char*, size_t);
    int (*indent_)();
};

} // namespace glyphor::stats::testing
