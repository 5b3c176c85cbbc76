#pragma once

// Bridge to the input method's logging library. Every call is silent unless another part of the
// process has already loaded that library; the bridge never loads it itself. Any thread may log.

namespace glyphor::stats {

// Levels, as the input method's log viewer groups them.
constexpr int kLogTrace = 16;           // loading, retries, function entry
constexpr int kLogNotice = 32;          // configuration writes and reloads
constexpr int kLogFailure = 48;         // failed posts, statistics file errors
constexpr int kLogAccessViolation = 64; // faults caught by guarded calls
constexpr int kLogStatistics = 80;      // statistics writes

// printf-style; the text is UTF-8. Never pass keys, passwords or pass phrases.
void Log(int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogNoModule(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs the line like Log, and also says it where a user who started the program from a
// terminal sees it: on standard error, as "glyphor: " and the text. For failures the user should
// hear of (a share that failed, a file that was not saved).
void LogAndTell(int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Changes the library's indentation of later lines by delta.
void LogIndent(int delta);

// Logs "FUNCTION: name" at trace level on entry and indents until the scope ends, by any path.
class FunctionTrace {
public:
    explicit FunctionTrace(const char* functionName);
    ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;
};

} // namespace glyphor::stats
