// The window's own storage service with the real zcsd: keys made for the user, private folders,
// the child's address read from its pipe, requests signed with those keys, and a child that
// never outlives the thread that started it.
#include "byte_files.h"
#include "glyphor/cloud/zcs_sdk.h"
#include "glyphor/share/local_storage.h"
#include "temp_folder.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace glyphor::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::TempFolder;

// Uses lstat so that a link reports its own mode. The mask keeps the permission, setuid, setgid
// and sticky bits, and a missing path reads as 0, which no expected mode equals.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Ended: no such process, or one that only waits to be reaped (its state is Z).
bool processGone(pid_t pid) {
    // The stat line puts the command name in parentheses, and the name may itself hold ')'. So the
    // state letter is taken two characters after the last ')', past its space, and text with no
    // ')' counts as gone.
    const std::string text = platform::testing::readText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// The stream is a temporary that closes at the end of its statement, before chmod sets the exact
// mode that the umask could otherwise change.
void writeFile(const fs::path& file, const std::string& text, unsigned mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

// Keys are drawn on the first call and stored at mode 0600, with a 20-character access key and a
// 40-character secret; the second call reads them back unchanged.
TEST(StorageKeys, AreMadeOnceWithModeSixHundredAndReadBack) {
    TempFolder folder("keys");
    const fs::path file = folder / "keys";
    const Result<StorageKeys> made = LoadOrMakeStorageKeys(file);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(made->accessKey.size(), 20u);
    EXPECT_EQ(made->secretKey.size(), 40u);
    const Result<StorageKeys> again = LoadOrMakeStorageKeys(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->accessKey, made->accessKey);
    EXPECT_EQ(again->secretKey, made->secretKey);
    // Another user's keys come from another draw.
    const Result<StorageKeys> other = LoadOrMakeStorageKeys(folder / "other");
    ASSERT_TRUE(other);
    EXPECT_NE(other->secretKey, made->secretKey);
}

// Each bad file must be refused with its path in the message and must keep its file type, so
// nothing replaced or removed it.
TEST(StorageKeys, AFileOthersMayReadOrThatIsNoRegularFileIsRefusedAndLeftAlone) {
    TempFolder folder("keys");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"readable by others", [](const fs::path& f) { writeFile(f, "Ak1:Sk1\n", 0644); }},
        {"a link",
         [&](const fs::path& f) {
             // The target itself is private and well formed, so only the link makes this case bad.
             writeFile(folder / "target", "Ak1:Sk1\n", 0600);
             fs::create_symlink(folder / "target", f);
         }},
        {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
        {"no pair", [](const fs::path& f) { writeFile(f, "# nothing here\n", 0600); }},
        {"not letters and digits", [](const fs::path& f) { writeFile(f, "a b:c\n", 0600); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / ("keys" + std::to_string(n++));
        c.make(file);
        // symlink_status does not follow a link, so the link case checks that the link itself
        // survived.
        const auto before = fs::symlink_status(file).type();
        const Result<StorageKeys> keys = LoadOrMakeStorageKeys(file);
        EXPECT_FALSE(keys);
        if (!keys) {
            EXPECT_NE(keys.error().message.find(file.string()), std::string::npos)
                << keys.error().message;
        }
        EXPECT_EQ(fs::symlink_status(file).type(), before);
    }
}

// Three layouts are tried: the program beside the given folder, in a sibling folder of its own
// name as in a build tree, and in bin two levels up from the given folder as under an install
// prefix. Results are compared as canonical paths.
TEST(StorageServiceProgram, IsFoundBesideTheProgramInTheBuildTreeOrTheInstallPrefix) {
    TempFolder folder("layout");
    const auto program = [](const fs::path& file, unsigned mode) {
        fs::create_directories(file.parent_path());
        writeFile(file, "#!/bin/sh\n", mode);
    };
    program(folder / "beside" / "zcsd", 0755);
    EXPECT_EQ(FindStorageServiceProgram(folder / "beside"), fs::canonical(folder / "beside/zcsd"));
    program(folder / "build" / "zcsd" / "zcsd", 0755);
    fs::create_directories(folder / "build" / "app");
    EXPECT_EQ(FindStorageServiceProgram(folder / "build" / "app"),
              fs::canonical(folder / "build/zcsd/zcsd"));
    program(folder / "usr" / "bin" / "zcsd", 0755);
    fs::create_directories(folder / "usr" / "lib" / "glyphor");
    EXPECT_EQ(FindStorageServiceProgram(folder / "usr" / "lib" / "glyphor"),
              fs::canonical(folder / "usr/bin/zcsd"));
    // One that others may change, or that does not run, is not taken.
    program(folder / "open" / "zcsd", 0777);
    EXPECT_FALSE(FindStorageServiceProgram(folder / "open").has_value());
    program(folder / "plain" / "zcsd", 0644);
    EXPECT_FALSE(FindStorageServiceProgram(folder / "plain").has_value());
    // A folder that does not exist yields no program.
    EXPECT_FALSE(FindStorageServiceProgram(folder / "nowhere").has_value());
}

// Puts the service's own folder under Glyphor inside the test folder; GLYPHOR_ZCSD, defined
// outside this file, names the real program.
LocalServiceSettings settingsIn(const fs::path& folder) {
    LocalServiceSettings settings;
    settings.folder = folder / "Glyphor" / "zcsd";
    settings.program = GLYPHOR_ZCSD;
    return settings;
}

// Starts the real program, then checks the listening host, the modes of the folders and files,
// that requests signed with the made keys pass, and that Start works again after a Stop or a kill.
TEST(LocalStorageService, StartsZcsdWithTheUsersKeysInPrivateFoldersAndStopsIt) {
    TempFolder folder("own-service");
    CLocalStorageService service(settingsIn(folder.path()));
    const CLocalStorageService::Started started = service.Start();
    ASSERT_TRUE(started.endpoint) << started.problem.detail;
    // The host read from the child names a real port, not port 0.
    EXPECT_TRUE(started.endpoint->host.starts_with("127.0.0.1:")) << started.endpoint->host;
    EXPECT_NE(started.endpoint->host, "127.0.0.1:0");
    const fs::path own = folder / "Glyphor" / "zcsd";
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(modeOf(own / "data"), 0700u);
    EXPECT_EQ(modeOf(own / "keys"), 0600u);
    EXPECT_EQ(modeOf(own / "zcsd.log"), 0600u);
    EXPECT_TRUE(service.Running());

    // The service takes requests signed with the user's keys, and only those.
    const auto status = [&](const std::string& secret) {
        const cloud::zcs_sdk client(started.endpoint->keys.accessKey, secret,
                                    started.endpoint->host);
        cloud::zcs_response response;
        (void)cloud::put_object_from_mem(client, "der-ador-02", "Zenku_obj_20150101000000.html",
                                         nullptr, "page", response, nullptr);
        return response.status;
    };
    EXPECT_EQ(status(started.endpoint->keys.secretKey), 200);
    // A secret other than the made one is turned away with 403.
    EXPECT_EQ(status("Xq7Lm2Pw9Rt4Vb8Nc3Hd6Jf1Gk5Sz0"), 403) << "the shipped keys are not taken";

    // A second start while it runs is the same service.
    const pid_t pid = service.Pid();
    EXPECT_EQ(service.Start().endpoint->host, started.endpoint->host);
    EXPECT_EQ(service.Pid(), pid);

    // Stop is given two seconds to end the child.
    service.Stop(2s);
    EXPECT_FALSE(service.Running());
    EXPECT_TRUE(processGone(pid));
    // One that ended is started again, on a port of its own.
    const CLocalStorageService::Started again = service.Start();
    ASSERT_TRUE(again.endpoint) << again.problem.detail;
    // The restart reads the same keys file instead of drawing new keys.
    EXPECT_EQ(again.endpoint->keys.secretKey, started.endpoint->keys.secretKey);
    ::kill(service.Pid(), SIGKILL);
    const CLocalStorageService::Started third = service.Start();
    ASSERT_TRUE(third.endpoint) << third.problem.detail;
}

// Each fake program stays silent, exits with an error, or names an address that is not loopback;
// each must give StartFailed with the log file named, and leave nothing running.
TEST(LocalStorageService, AProgramThatDoesNotSayWhereItListensIsStoppedAndReported) {
    TempFolder folder("own-service");
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"silent", "#!/bin/sh\nexec sleep 30\n"},
        {"ends at once", "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n"},
        {"another address", "#!/bin/sh\necho 'zcsd listening on 10.0.0.1:80'\nexec sleep 30\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = folder / "fake-zcsd";
        writeFile(program, c.script, 0755);
        LocalServiceSettings settings = settingsIn(folder.path());
        settings.program = program;
        // Keeps each of the silent and wrong-address cases to half a second.
        settings.startTimeout = 500ms;
        CLocalStorageService service(settings);
        const CLocalStorageService::Started started = service.Start();
        EXPECT_FALSE(started.endpoint);
        EXPECT_EQ(started.problem.kind, LocalServiceProblem::Kind::StartFailed);
        EXPECT_NE(started.problem.detail.find("zcsd.log"), std::string::npos);
        EXPECT_FALSE(service.Running());
    }
    // Keys that are refused are named.
    writeFile(folder / "Glyphor" / "zcsd" / "keys", "Ak1:Sk1\n", 0644);
    CLocalStorageService service(settingsIn(folder.path()));
    const CLocalStorageService::Started started = service.Start();
    EXPECT_FALSE(started.endpoint);
    EXPECT_EQ(started.problem.kind, LocalServiceProblem::Kind::Keys);
}

// The service ends with the process that started it, even one that is killed.
TEST(LocalStorageService, NeverOutlivesItsWindow) {
    TempFolder folder("own-service");
    // The forked child reports the service's pid through this pipe, or -1 when Start failed.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The child stands in for the window: it starts the service and waits in pause until it is
    // killed.
    const pid_t window = ::fork();
    ASSERT_GE(window, 0);
    if (window == 0) {
        CLocalStorageService service(settingsIn(folder.path()));
        const CLocalStorageService::Started started = service.Start();
        const pid_t pid = started.endpoint ? service.Pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause(); // until killed
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t service = -1;
    // With the write end closed above, a child that dies before writing makes read return 0
    // instead of blocking.
    ASSERT_EQ(::read(report[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
    ::close(report[0]);
    ASSERT_GT(service, 0);
    EXPECT_FALSE(processGone(service));
    ::kill(window, SIGKILL);
    ::waitpid(window, nullptr, 0);
    // Polls up to 500 times at 10 ms, five seconds in all, for the service to end after its parent
    // was killed and reaped.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processGone(service);
        if (!gone) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(gone) << "zcsd " << service << " outlived the killed window";
}

TEST(LocalNetwork, TheAddressIsNoLoopbackAddress) {
    // Skipped where no such address is found; otherwise the address must be neither loopback nor
    // the unspecified 0.0.0.0.
    const Result<std::string> address = LocalNetworkAddress();
    if (!address) {
        GTEST_SKIP() << address.error().message;
    }
    EXPECT_FALSE(address->starts_with("127.")) << *address;
    EXPECT_NE(*address, "0.0.0.0");
}

} // namespace
} // namespace glyphor::share
