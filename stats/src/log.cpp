#include "glyphor/stats/log.h"

// Placeholder until the bridge to the logging library lands: every call is silent, which is
// also what the bridge does when the library is not loaded.
namespace glyphor::stats {

void Log(int, const char*, const char*, ...) {}
void LogNoModule(int, const char*, ...) {}
void LogIndent(int) {}

FunctionTrace::FunctionTrace(const char* functionName) {
    Log(kLogTrace, "func", "FUNCTION: %s", functionName);
    LogIndent(1);
}
FunctionTrace::~FunctionTrace() { LogIndent(-1); }

} // namespace glyphor::stats
