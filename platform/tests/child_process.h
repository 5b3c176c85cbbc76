#pragma once

// Starting other programs from tests: one started for the length of a test (a service, a proxy,
// the program under test) and one run to its end with its output collected. Both spawn without
// a shell, give the child /dev/null as standard input and let the test change its environment.
// Part of glyphor::test_support (link it for the implementation).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace glyphor::platform::testing {

// What a child's environment differs in from the test's own.
struct EnvironmentChanges {
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
};

// Where one of a child's output streams goes.
struct OutputTarget {
    enum class Kind {
        Inherit,   // the test's own
        Discard,   // /dev/null
        Capture,   // a pipe the test reads (ChildProcess::outputFd and errorFd)
        File,      // a file, made or emptied, mode 0600
        SameAsOut, // standard error only: wherever standard output goes
    };
    Kind kind = Kind::Inherit;
    std::filesystem::path file; // Kind::File

    static OutputTarget inherit() { return {}; }
    static OutputTarget discard() { return {Kind::Discard, {}}; }
    static OutputTarget capture() { return {Kind::Capture, {}}; }
    static OutputTarget toFile(std::filesystem::path file) { return {Kind::File, std::move(file)}; }
    static OutputTarget sameAsOut() { return {Kind::SameAsOut, {}}; }
};

struct ChildOptions {
    EnvironmentChanges environment;
    bool searchPath = false; // argv[0] without a "/" is looked up on PATH
    OutputTarget out;
    OutputTarget err;
};

// One child process. When dropped it is stopped (SIGTERM, SIGKILL if it lingers) and reaped, so
// no test leaves a process behind. Not copyable; one thread at a time.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started; error() says why.
    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }

    // The read ends of captured streams; -1 for a stream that is not captured (or was closed).
    int outputFd() const { return outputFd_; }
    int errorFd() const { return errorFd_; }
    // Everything read from captured standard output so far, after reading more until TEXT is
    // among it, the stream ends or PATIENCE is over.
    const std::string& readOutputUntil(std::string_view text, std::chrono::milliseconds patience);
    const std::string& outputSoFar() const { return output_; }
    // Closes the test's ends of the captured streams (a child writing to them then gets
    // SIGPIPE or EPIPE).
    void closeCaptured();

    // Whether the child has ended; reaps it when it has, without waiting.
    bool exited();
    // Waits up to PATIENCE for the child to end by itself.
    bool waitFor(std::chrono::milliseconds patience);
    // Waits for the child to end, however long that takes; its wait status (nullopt for a child
    // that never started).
    std::optional<int> wait();
    // The wait status (as waitpid reports it) once the child has been reaped.
    std::optional<int> waitStatus() const { return status_; }
    // SIGTERM, up to PATIENCE to end, then SIGKILL; the wait status, or nullopt for a child that
    // never started.
    std::optional<int> stop(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // SIGKILL at once, then reaps.
    void kill();

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    std::string output_;
    std::optional<int> status_;
    std::string error_;
};

// A program run to its end (or its limit).
struct ProcessResult {
    pid_t pid = -1;
    bool finished = false; // false: not started, or killed after the limit
    int status = 0;        // as waitpid reports it
    std::string out;       // standard output (shared with anything the child starts)
    std::string err;
    std::string error; // why it could not be started

    bool diedBy(int signalNumber) const;
    bool exitedWith(int code) const;
    // How it ended and what it wrote, for a failing assertion's message.
    std::string describe() const;
    // The value of a "key=value" line of standard output; empty when absent.
    std::string value(const std::string& key) const;
};

struct RunOptions {
    std::map<std::string, std::string> changes;                 // environment variables set
    std::vector<std::string> unset;                             // and removed
    std::chrono::milliseconds limit = std::chrono::seconds(60); // killed when still running
    // Once this text shows on standard output or error, the child gets GRACE more to end by
    // itself and is killed after that (for a program that would run on, as a window does).
    std::string stopAfter;
    std::chrono::milliseconds grace = std::chrono::seconds(2);
    bool searchPath = false; // argv[0] without a "/" is looked up on PATH
};

// Runs ARGV[0] with the test's environment changed as asked. Standard output and error are read
// until every process holding them has closed them (a helper the child starts inherits them),
// then the child is reaped; a child still running after the limit is killed.
[[nodiscard]] ProcessResult runProcess(const std::vector<std::string>& argv,
                                       const RunOptions& options = {});

enum class Privileges {
    Same,
    // Run as the user nobody when running as root, so that permissions apply as they do to
    // everybody else (root writes into read-only folders). Not dropped when not root.
    DropRoot,
};

// Runs CHECK in a forked child (with PRIVILEGES) and tells whether it returned true. For code
// that must run where the test process cannot stay (without root). The child shares nothing
// back but the answer; it ends with _exit, running no destructors of the test's objects.
[[nodiscard]] bool passesInChild(const std::function<bool()>& check,
                                 Privileges privileges = Privileges::Same);

// What PRODUCE, run in a forked child (with PRIVILEGES), returned; nullopt when the child did not
// end normally. For state a process keeps once made (a folder chosen, a library loaded) that each
// case must see made afresh.
[[nodiscard]] std::optional<std::string>
answerFromChild(const std::function<std::string()>& produce,
                Privileges privileges = Privileges::Same);

} // namespace glyphor::platform::testing
