/*
 * Starts child programs with posix_spawn or posix_spawnp and keeps track of them until they are
 * reaped, and forks helper children that run a test's function. The constructor builds argv and
 * environment arrays, opens close-on-exec pipes for captured streams and records file actions,
 * then keeps only the read ends of those pipes. readOutputUntil, exited, waitFor, wait, stop and
 * kill all share pid_, the captured descriptors and the cached status_. As a result a child is
 * reaped once, and every later call reuses the stored status. runProcess drives a ChildProcess
 * with both streams captured and polls them together until both close or a deadline passes, while
 * passesInChild and answerFromChild report a forked child's result through its exit status or a
 * pipe.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace glyphor::platform::testing {
namespace {

using namespace std::chrono_literals;

// The uid and gid of nobody on Debian.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Builds the child's NAME=VALUE list from the test's environment. It applies set first and then
// unset, so a name that appears in both ends up removed. The map keeps one entry per name, sorted,
// and an entry without '=' comes back as "NAME=".
std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
        variables[text.substr(0, equals)] =
            equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes.set) {
        variables[name] = value;
    }
    for (const auto& name : changes.unset) {
        variables.erase(name);
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

// The pointers point into the strings' own buffers and end with the nullptr that the spawn calls
// require. They stay valid only while TEXTS is neither resized nor destroyed, which is why the
// caller keeps args and envText alive past the spawn.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Setting fd to -1 makes a second call harmless, so closeCaptured can run both on a failed spawn
// and again in the destructor.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reads what is there from FD into OUT; false at the end of the stream or on an error.
bool readSome(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        // Takes one chunk per call and returns, so the caller can go back to poll and look at
        // other descriptors between reads.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means the end of the stream. Any other error is reported the same way, and
        // callers then stop reading that descriptor.
        return false;
    }
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    // Clamped at zero because poll treats a negative timeout as "wait forever". A deadline 5 ms in
    // the past gives 0 ms, so poll only checks and returns.
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    // With no program, pid_ stays -1, so started() is false and the destructor's stop does
    // nothing.
    if (argv.empty()) {
        error_ = "no program given";
        return;
    }
    // Copies argv because pointersTo needs mutable strings. args and envText must outlive the
    // spawn call below.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointersTo(args);
    std::vector<std::string> envText = environmentWith(options.environment);
    std::vector<char*> envp = pointersTo(envText);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Pipes are made only for captured streams. O_CLOEXEC keeps every pipe end out of the exec'd
    // image, apart from the stream descriptor that adddup2 creates, which does not carry the flag.
    if ((options.out.kind == OutputTarget::Kind::Capture && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.err.kind == OutputTarget::Kind::Capture && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        // Closes whichever ends were opened before the failure; ends still -1 are skipped.
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is always /dev/null, so a child that reads it gets end-of-file at once
    // instead of waiting on the test's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto direct = [&](const OutputTarget& target, int stream, int pipeWriteEnd) {
        switch (target.kind) {
        case OutputTarget::Kind::Inherit:
            break;
        case OutputTarget::Kind::Discard:
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
            break;
        case OutputTarget::Kind::Capture:
            posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd, stream);
            break;
        case OutputTarget::Kind::File:
            posix_spawn_file_actions_addopen(&actions, stream, target.file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case OutputTarget::Kind::SameAsOut:
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, stream);
            break;
        }
    };
    direct(options.out, STDOUT_FILENO, outPipe[1]);
    direct(options.err, STDERR_FILENO, errPipe[1]);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a name without '/'. Both calls return an error number rather
    // than setting errno, which is why spawned is passed to strerror below.
    const int spawned =
        options.searchPath
            ? ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data())
            : ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The test's copies of the write ends must be closed, or the read ends would never see
    // end-of-stream after the child closes its copies.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    // The read ends are stored even when the spawn failed, so that closeCaptured closes them.
    outputFd_ = outPipe[0];
    errorFd_ = errPipe[0];
    if (spawned != 0) {
        closeCaptured();
        error_ = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return;
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    (void)stop();
    closeCaptured();
}

void ChildProcess::closeCaptured() {
    closeFd(outputFd_);
    closeFd(errorFd_);
}

const std::string& ChildProcess::readOutputUntil(std::string_view text,
                                                 std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The whole collected output is searched on each pass, so text that is already there returns
    // without reading, and text split across two reads is still found. Once the stream has ended,
    // outputFd_ is -1 and the loop is skipped.
    while (outputFd_ >= 0 && output_.find(text) == std::string::npos) {
        pollfd ready{outputFd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left(deadline).count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the deadline passed and a negative value means a poll error other than EINTR;
        // both end the wait and return what has been collected.
        if (polled <= 0) {
            break;
        }
        // At end of stream the descriptor is closed, which ends this loop and makes later calls
        // return straight away.
        if (!readSome(outputFd_, output_)) {
            closeFd(outputFd_);
        }
    }
    return output_;
}

bool ChildProcess::exited() {
    // A child that never started counts as ended. A stored status means the child is already
    // reaped, and waitpid must not be called on that pid again.
    if (status_ || pid_ <= 0) {
        return true;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, and the status is stored
    // only when it reports this pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
    }
    return status_.has_value();
}

bool ChildProcess::waitFor(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Checks every 10 ms, so the answer may come up to about one interval after the child ends or
    // the deadline passes.
    while (!exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds patience) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    // A child that has already ended gets no signal, and its stored status is returned. Otherwise
    // SIGTERM comes first, and SIGKILL only after PATIENCE runs out; both paths leave status_ set.
    if (!exited()) {
        ::kill(pid_, SIGTERM);
        if (!waitFor(patience)) {
            kill();
        }
    }
    return status_;
}

std::optional<int> ChildProcess::wait() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    // Blocks until the child ends, retrying waitpid when a signal interrupts it. The status is
    // cached so that later calls do not wait on an already reaped pid.
    if (!status_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }
    return status_;
}

void ChildProcess::kill() {
    // Checking exited first means a pid that is already reaped is never signalled, since that
    // number may by now belong to another process.
    if (pid_ <= 0 || exited()) {
        return;
    }
    ::kill(pid_, SIGKILL);
    (void)wait();
}

bool ProcessResult::diedBy(int signalNumber) const {
    // The finished guard matters because status defaults to 0, which would otherwise read as "exit
    // 0" for a run that was never started or was killed at the limit.
    return finished && WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
}

bool ProcessResult::exitedWith(int code) const {
    return finished && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string ProcessResult::describe() const {
    // The cases are checked in order: a start error, then a timeout, then a signal, then an exit
    // code. For example, a child killed by SIGKILL gives "signal 9". The streams are appended
    // exactly as they were captured.
    std::string text = !error.empty()        ? error
                       : !finished           ? "timed out"
                       : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                             : "exit " + std::to_string(WEXITSTATUS(status));
    return text + "\nstdout:\n" + out + "stderr:\n" + err;
}

std::string ProcessResult::value(const std::string& key) const {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Requiring the '=' keeps a key such as "out" from matching the line "outer=1". The first
        // matching line wins; for "out=set-kept-unset" the result is "set-kept-unset".
        if (line.starts_with(key + "=")) {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
    ChildOptions childOptions;
    childOptions.environment = {options.changes, options.unset};
    childOptions.searchPath = options.searchPath;
    childOptions.out = OutputTarget::capture();
    childOptions.err = OutputTarget::capture();
    ChildProcess child(argv, childOptions);
    ProcessResult result;
    // An unstarted child yields finished false, status 0 and the reason in error.
    if (!child.started()) {
        result.error = child.error();
        return result;
    }
    result.pid = child.pid();
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    // With no awaited text, seen starts true and the deadline is never shortened.
    bool seen = options.stopAfter.empty();
    // fds[i] and sinks[i] pair each read end with its string: index 0 is standard output and index
    // 1 is standard error.
    pollfd fds[2] = {{child.outputFd(), POLLIN, 0}, {child.errorFd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    // The loop ends only when both streams report end, which happens once every process holding
    // the write ends has closed them, not merely when the child exits.
    while (open > 0) {
        const auto wait = left(deadline);
        if (wait.count() <= 0) {
            timedOut = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Streams that have already ended are set to -1, which poll ignores and this loop
            // skips.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            // A hangup also sets revents. The read then returns zero and that stream is counted as
            // closed.
            if (readSome(fds[i].fd, *sinks[i])) {
                if (!seen && sinks[i]->find(options.stopAfter) != std::string::npos) {
                    seen = true;
                    // std::min keeps the grace from extending the limit. With a 60 s limit and a
                    // 100 ms grace, the run ends about 100 ms after the text appears.
                    deadline = std::min(deadline, std::chrono::steady_clock::now() + options.grace);
                }
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The pipes are closed before any kill. On a timeout the child is killed first; otherwise wait
    // blocks until it ends by itself.
    child.closeCaptured();
    if (timedOut) {
        child.kill();
    }
    // wait returns nullopt only for an unstarted child, which was ruled out above, so value_or(0)
    // never applies here.
    result.status = child.wait().value_or(0);
    result.finished = !timedOut;
    return result;
}

namespace {

// In a forked child: takes on PRIVILEGES or ends the child.
void becomeChildWith(Privileges privileges) {
    // This runs only as root. Groups and gid are dropped before uid, because once the uid is
    // nobody the process may no longer change them. Exit code 3 makes the callers report failure.
    if (privileges == Privileges::DropRoot && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(3);
    }
}

// Whether the child PID exited with status 0, once it has ended.
bool exitedCleanly(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait. A child that was killed by a signal or exited
    // non-zero gives false.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool passesInChild(const std::function<bool()>& check, Privileges privileges) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // _exit skips destructors, atexit handlers and stdio flushing, so the forked copy does not
        // act on the test's objects a second time.
        becomeChildWith(privileges);
        ::_exit(check() ? 0 : 1);
    }
    return exitedCleanly(pid);
}

std::optional<std::string> answerFromChild(const std::function<std::string()>& produce,
                                           Privileges privileges) {
    int pipeFds[2];
    // The pipe is made before fork so that both processes share it. O_CLOEXEC does not affect
    // fork; it only keeps the pipe out of programs that are exec'd later.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        becomeChildWith(privileges);
        const std::string answer = produce();
        std::string_view rest = answer;
        // Writes in a loop until every byte is out, because a pipe write may take only part of the
        // data. A failed write ends the child with code 4, which the parent reads as failure.
        while (!rest.empty()) {
            const ssize_t n = ::write(pipeFds[1], rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ::_exit(4);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    // Reading to the end before waiting matters: a child writing more than the pipe holds would
    // block forever if the parent waited first.
    while (readSome(pipeFds[0], answer)) {
    }
    ::close(pipeFds[0]);
    // Anything read from a child that did not exit with 0 is discarded, so a partial answer is
    // never returned.
    if (!exitedCleanly(pid)) {
        return std::nullopt;
    }
    return answer;
}

} // namespace glyphor::platform::testing
