// A stand-in for the input method's logging library, built as libzkxlog.so for the tests. It
// keeps every line in memory as "<level>|<module>|<indent><text>", two spaces per indent step,
// and hands them out through ZkxStandinTakeLines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gMutex;
std::string gLines;
int gIndent = 0;

} // namespace

extern "C" {

__attribute__((visibility("default"))) void XLogV(int level, const char* module, const char* format,
                                                  va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(gMutex);
    gLines += std::to_string(level) + "|" + module + "|" +
              std::string(static_cast<size_t>(gIndent > 0 ? gIndent * 2 : 0), ' ') + text + "\n";
}

__attribute__((visibility("default"))) void XLogAddIndent(int delta) {
    std::lock_guard lock(gMutex);
    gIndent += delta;
}

// Copies the lines recorded so far into out (NUL-terminated, cut to capacity) and forgets them;
// returns their full length.
__attribute__((visibility("default"))) size_t ZkxStandinTakeLines(char* out, size_t capacity) {
    std::lock_guard lock(gMutex);
    size_t length = gLines.size();
    if (capacity > 0) {
        size_t n = length < capacity - 1 ? length : capacity - 1;
        std::memcpy(out, gLines.data(), n);
        out[n] = '\0';
    }
    gLines.clear();
    return length;
}

__attribute__((visibility("default"))) int ZkxStandinIndent() {
    std::lock_guard lock(gMutex);
    return gIndent;
}
}
