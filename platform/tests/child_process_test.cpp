/*
 * Checks the process helpers against real programs. /bin/sh scripts have known output, environment
 * and exit codes, sleep serves as a child that must be cut off, and forked lambdas exercise
 * passesInChild and answerFromChild.
 */
#include "byte_files.h"
#include "child_process.h"
#include "temp_folder.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// The shared process helpers, which many tests take on trust.
namespace glyphor::platform::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CollectsBothStreamsTheExitAndTheChangedEnvironment) {
    ::setenv("GLYPHOR_TEST_KEPT", "kept", 1);
    ::setenv("GLYPHOR_TEST_GONE", "there", 1);
    RunOptions options;
    options.changes = {{"GLYPHOR_TEST_SET", "set"}};
    options.unset = {"GLYPHOR_TEST_GONE"};
    // The child sees the test's own environment plus the changes. KEPT is inherited, SET is added
    // and GONE is removed, so the shell falls back to "unset". read hits end-of-file on /dev/null,
    // so line is empty and "in=" gives an empty value.
    const ProcessResult result =
        runProcess({"/bin/sh", "-c",
                    "echo out=$GLYPHOR_TEST_SET-$GLYPHOR_TEST_KEPT-${GLYPHOR_TEST_GONE:-unset}; "
                    "read line; echo \"in=$line\"; echo err >&2; exit 7"},
                   options);
    ::unsetenv("GLYPHOR_TEST_KEPT");
    ::unsetenv("GLYPHOR_TEST_GONE");
    EXPECT_TRUE(result.exitedWith(7)) << result.describe();
    EXPECT_EQ(result.value("out"), "set-kept-unset");
    EXPECT_EQ(result.value("in"), "") << "standard input is empty";
    EXPECT_EQ(result.err, "err\n");
    EXPECT_GT(result.pid, 0);
}

TEST(RunProcess, StopsAtTheLimitOrAGraceAfterTheAwaitedText) {
    RunOptions limited;
    limited.limit = 200ms;
    // sleep outlives the 200 ms limit, so it is killed and finished is false.
    const ProcessResult hung = runProcess({"/bin/sleep", "30"}, limited);
    EXPECT_FALSE(hung.finished);

    RunOptions awaited;
    awaited.stopAfter = "ready";
    awaited.grace = 100ms;
    // exec hands the shell's process over to sleep, which writes nothing. Standard output
    // therefore holds exactly "ready\n" when the grace runs out and the child is killed.
    const ProcessResult running =
        runProcess({"/bin/sh", "-c", "echo ready; exec sleep 30"}, awaited);
    EXPECT_FALSE(running.finished);
    EXPECT_EQ(running.out, "ready\n");

    RunOptions searched;
    searched.searchPath = true;
    EXPECT_TRUE(runProcess({"true"}, searched).exitedWith(0));
    // The spawn fails, so the result is not finished and the error names the program.
    const ProcessResult missing = runProcess({"/nonexistent/program"});
    EXPECT_FALSE(missing.finished);
    EXPECT_NE(missing.error.find("/nonexistent/program"), std::string::npos) << missing.error;
}

TEST(ChildProcess, RunsUntilStoppedWithItsOutputWhereAsked) {
    TempFolder folder("child-process");
    const std::filesystem::path log = folder / "log";
    ChildOptions toFile;
    toFile.out = OutputTarget::toFile(log);
    toFile.err = OutputTarget::sameAsOut();
    {
        ChildProcess child({"/bin/sh", "-c", "echo one; echo two >&2; exec sleep 30"}, toFile);
        ASSERT_TRUE(child.started()) << child.error();
        EXPECT_FALSE(child.waitFor(50ms));
        // Because the shell exec'd sleep, SIGTERM ends the child itself, and the wait status shows
        // that signal.
        const std::optional<int> status = child.stop();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    }
    // Standard error follows standard output into the file, so both lines end up in one file, in
    // the order they were written.
    EXPECT_EQ(readText(log), "one\ntwo\n");

    ChildOptions captured;
    captured.out = OutputTarget::capture();
    ChildProcess talker({"/bin/sh", "-c", "echo 'listening on 1234'; exec sleep 30"}, captured);
    EXPECT_EQ(talker.readOutputUntil("\n", 30s), "listening on 1234\n");
    pid_t pid = talker.pid();
    {
        ChildProcess dropped({"/bin/sleep", "30"});
        pid = dropped.pid();
    }
    // Leaving the scope ran the destructor, which stopped and reaped the child, so signal 0 to its
    // pid fails.
    EXPECT_NE(::kill(pid, 0), 0) << "a dropped child is gone";
}

TEST(ForkedChild, TellsTheAnswerAndDropsRootWhenAsked) {
    EXPECT_TRUE(passesInChild([] { return true; }));
    EXPECT_FALSE(passesInChild([] { return false; }));
    const bool root = ::geteuid() == 0;
    // getgroups(0, nullptr) counts the supplementary groups, which drops to zero after
    // setgroups(0, nullptr). A test that is not root checks only the uid.
    EXPECT_TRUE(passesInChild(
        [root] { return ::geteuid() != 0 && (!root || ::getgroups(0, nullptr) == 0); },
        Privileges::DropRoot))
        << "no root user id and, when it was root, no root groups either";

    // 100000 bytes are more than a default Linux pipe holds (64 KiB), so this relies on the parent
    // reading before it waits.
    EXPECT_EQ(answerFromChild([] { return std::string(100000, 'a'); }), std::string(100000, 'a'));
    EXPECT_EQ(answerFromChild([]() -> std::string { ::_exit(1); }), std::nullopt);
}

} // namespace
} // namespace glyphor::platform::testing
