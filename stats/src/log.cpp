#include "glyphor/stats/log.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <string>

// The input method's logging library, libzkxlog.so, is not ours: it is used only when another
// part of the process has loaded it already, and this bridge never loads it. Texts on Linux are
// UTF-8 narrow strings (module name and printf format; "%s" takes a UTF-8 string, "%d" an int).
// The library must export, with C linkage:
//
//     void XLogV(int level, const char* module, const char* format, va_list args);
//     void XLogAddIndent(int delta);
//
// XLogV formats and records one line (the format is not expanded here: formatting is the
// library's); XLogAddIndent indents later lines by the running sum of deltas. Both must accept
// calls from several threads. "ZkDebugReport" and "GetLogController2" are looked up too, for
// parity with the library's other clients, but never called.
namespace glyphor::stats {
namespace {

using XLogVFn = void (*)(int, const char*, const char*, va_list);
using XLogAddIndentFn = void (*)(int);

constexpr const char* kLibraryName = "libzkxlog.so";

class LogBridge {
public:
    // Fast path is a single acquire load once resolved; until then each call retries, so a
    // library loaded after start is picked up by the first call that follows.
    bool resolve() {
        if (resolved_.load(std::memory_order_acquire)) {
            return true;
        }
        std::lock_guard lock(mutex_);
        if (resolved_.load(std::memory_order_relaxed)) {
            return true;
        }
        // dlopen looks for the name on disk even with RTLD_NOLOAD (dozens of failed opens), so
        // it is asked again only once something was loaded since it last said no.
        const unsigned long long loads = loadsSoFar();
        if (checkedLoads_ == loads) {
            return false;
        }
        dlerror();
        // RTLD_NOLOAD finds the library only when it is already mapped, and takes a reference,
        // so it stays loaded for as long as this process may call into it.
        void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) {
            checkedLoads_ = loads;
            return false;
        }
        handle_ = handle;
        xlogv_ = reinterpret_cast<XLogVFn>(dlsym(handle, "XLogV"));
        addIndent_ = reinterpret_cast<XLogAddIndentFn>(dlsym(handle, "XLogAddIndent"));
        debugReport_ = dlsym(handle, "ZkDebugReport");
        logController_ = dlsym(handle, "GetLogController2");
        resolved_.store(true, std::memory_order_release);
        return true;
    }

    void log(int level, const char* module, const char* format, va_list args) {
        if (format != nullptr && resolve() && xlogv_ != nullptr) {
            xlogv_(level, module != nullptr ? module : "", format, args);
        }
    }

    void indent(int delta) {
        if (resolve() && addIndent_ != nullptr) {
            addIndent_(delta);
        }
    }

private:
    // How many objects the dynamic loader has loaded since the process started.
    static unsigned long long loadsSoFar() {
        unsigned long long loads = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t size, void* data) {
                if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds) {
                    *static_cast<unsigned long long*>(data) = info->dlpi_adds;
                }
                return 1; // the count is the same in every entry
            },
            &loads);
        return loads;
    }

    std::atomic<bool> resolved_{false};
    std::mutex mutex_;
    unsigned long long checkedLoads_ = 0; // under mutex_; 0: never asked
    void* handle_ = nullptr;
    // Written once under the mutex before resolved_ is released, read only after it is seen.
    XLogVFn xlogv_ = nullptr;
    XLogAddIndentFn addIndent_ = nullptr;
    void* debugReport_ = nullptr;
    void* logController_ = nullptr;
};

LogBridge& bridge() {
    // Never destroyed: threads and static destructors may still log while the process ends.
    static LogBridge* instance = new LogBridge;
    return *instance;
}

} // namespace

void Log(int level, const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bridge().log(level, module, format, args);
    va_end(args);
}

void LogNoModule(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bridge().log(level, "", format, args);
    va_end(args);
}

void LogAndTell(int level, const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    std::fprintf(stderr, "glyphor: %s\n", text.c_str());
    Log(level, module, "%s", text.c_str());
}

void LogIndent(int delta) {
    bridge().indent(delta);
}

FunctionTrace::FunctionTrace(const char* functionName) {
    Log(kLogTrace, "func", "FUNCTION: %s", functionName);
    LogIndent(1);
}

FunctionTrace::~FunctionTrace() {
    LogIndent(-1);
}

} // namespace glyphor::stats
