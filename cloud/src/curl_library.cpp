/*
 * Opens the libcurl runtime by its soname on first use, binds each function the client calls into
 * one process-wide table, and runs libcurl's global initialisation. LoadCurl does this once under
 * a once_flag and keeps the outcome, the table or nullptr, in loaded. Curl then returns that table
 * to code that already holds something made through it, and aborts if loading never succeeded.
 */
#include "curl_library.h"

#include "glyphor/stats/log.h"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace glyphor::cloud::detail {
namespace {

constexpr const char* kModule = "zcs";

// The runtime package's file name: the soname the headers were written for.
constexpr const char* kLibraryName = "libcurl.so.4";

CurlLibrary library;
const CurlLibrary* loaded = nullptr;

// Looks the symbol up and stores it in the matching table slot. A missing symbol is logged by name
// and yields false, which ends the && chain in load at the first gap.
template <typename Function> bool bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (function == nullptr) {
        stats::Log(stats::kLogFailure, kModule, "%s has no %s", kLibraryName, name);
        return false;
    }
    return true;
}

const CurlLibrary* load() {
    // Never closed: the state libcurl keeps lives until the process ends, and requests may still
    // run on worker threads while static objects are torn down.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        stats::Log(stats::kLogFailure, kModule, "cannot load %s: %s", kLibraryName,
                   why != nullptr ? why : "");
        return nullptr;
    }
    // Binding stops at the first missing function, so exactly one log line names it. The table may
    // be left partly filled, but load then returns nullptr, so loaded never points at it.
    const bool complete = bind(handle, "curl_global_init", library.global_init) &&
                          bind(handle, "curl_easy_init", library.easy_init) &&
                          bind(handle, "curl_easy_setopt", library.easy_setopt) &&
                          bind(handle, "curl_easy_perform", library.easy_perform) &&
                          bind(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                          bind(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                          bind(handle, "curl_easy_strerror", library.easy_strerror) &&
                          bind(handle, "curl_easy_nextheader", library.easy_nextheader) &&
                          bind(handle, "curl_slist_append", library.slist_append) &&
                          bind(handle, "curl_slist_free_all", library.slist_free_all) &&
                          bind(handle, "curl_getdate", library.getdate);
    if (!complete) {
        return nullptr;
    }
    // Global initialisation runs only once every function is bound. It runs once per process,
    // because load is reached only through call_once.
    const CURLcode code = library.global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        stats::Log(stats::kLogFailure, kModule, "libcurl's global initialisation failed: %s",
                   library.easy_strerror(code));
        return nullptr;
    }
    return &library;
}

} // namespace

const CurlLibrary* LoadCurl() {
    static std::once_flag once;
    // Concurrent first callers wait until the single load finishes. A failed load is not retried:
    // every later call returns the same nullptr.
    std::call_once(once, [] { loaded = load(); });
    return loaded;
}

const CurlLibrary& Curl() {
    // loaded is set only by LoadCurl, so a nullptr here means no successful LoadCurl preceded this
    // call.
    if (loaded == nullptr) {
        std::abort();
    }
    return *loaded;
}

} // namespace glyphor::cloud::detail
