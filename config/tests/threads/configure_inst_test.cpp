/*
 * Exercises CConfigureInst across threads. Init picks direct or cached mode once. Changes set on
 * any thread reach the change listener on the test's own thread, which initialised the instance
 * and pumps its messages; ApplyChange is the exception and calls the listener at once. An attached
 * message center carries this instance's changes and reloads out. Through CConfigMsgDispatcher it
 * also brings other processes' change, reload and clock messages in. Each test builds its own
 * instance over the fixture's folders and a clock fixed at 1500000000.
 */
#include "config_files.h"
#include "glyphor/config/configure_inst.h"
#include "glyphor/platform/ini_profile.h"
#include "glyphor/platform/message_queue.h"
#include "message_pump.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace glyphor::config {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConfigFolderFixture;
using testing::FixedClock;

// This bound lets a notification that never arrives fail the test instead of hanging it.
constexpr auto kPatience = 20s;

// Handles this thread's messages, as the window thread's event loop would, until done() holds or
// the patience runs out.
template <typename Done> bool pumpUntil(Done&& done) {
    return platform::testing::pumpUntil(std::forward<Done>(done), kPatience);
}

// Everything already posted to this thread, handled.
void drain() {
    platform::Message message;
    while (platform::peekMessage(message)) {
        platform::dispatchMessage(message);
    }
}

// Records one listener call: the calling thread, the key, the value, the optional time and the
// user ini's raw entry read during the call. That raw entry shows whether the file was written
// before the listener ran.
struct Seen {
    std::thread::id thread;
    std::u16string key;
    std::u16string value;
    std::optional<std::u16string> time;
    std::u16string fileAtThatMoment;
};

// A message center as a host would attach one: it records what the configuration sends.
class RecordingCenter final : public IWinMsgCenter {
public:
    // The payload is copied by its length, so the NULs between key, value and time are kept. A
    // null payload is recorded as "<null>". The mutex is needed because Send can run on a writer
    // thread while the test thread calls takeSent.
    bool Send(unsigned message, const ConfigMsgPayload* payload) override {
        std::lock_guard lock(mutex_);
        sent.emplace_back(message, payload != nullptr
                                       ? std::u16string(payload->chars, payload->length)
                                       : std::u16string(u"<null>"));
        return true;
    }
    bool Reserved(unsigned) override { return true; }
    bool AddDispatcher(IWinMsgDispatcher* dispatcher) override {
        added = dispatcher;
        return true;
    }
    bool RemoveDispatcher(IWinMsgDispatcher* dispatcher) override {
        removed = dispatcher;
        return true;
    }
    void OnAttach() override { ++attaches; }
    void OnDetach() override { ++detaches; }

    // Returns everything sent so far and empties the record, so each check sees only what followed
    // the previous call.
    std::vector<std::pair<unsigned, std::u16string>> takeSent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent, {});
    }

    // Add/RemoveDispatcher fill these fields, so tests can confirm that Attach and Detach register
    // the instance's own dispatcher.
    IWinMsgDispatcher* added = nullptr;
    IWinMsgDispatcher* removed = nullptr;
    int attaches = 0;
    int detaches = 0;

private:
    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::u16string>> sent;
};

class ConfigureInstTest : public ::testing::Test {
protected:
    ConfigFolderFixture files_;
    // The fixed time 1500000000 makes the stamps in files and messages predictable. The clock also
    // reports whether its reload was enabled and how many reloads ran.
    FixedClock clock_{1500000000};
};

// Before Init every call fails. After it, a second Init with another mode is refused and the first
// mode stays. Only cached mode turns the clock's reload on, which the second instance shows on the
// same clock.
TEST_F(ConfigureInstTest, InitChoosesTheModeOnce) {
    CConfigureInst direct(files_.folders(), &clock_);
    int value = 0;
    EXPECT_FALSE(direct.SetInt(u"/Common/A", 1)) << "nothing works before Init";
    EXPECT_FALSE(direct.GetInt(u"/Common/A", value));
    EXPECT_EQ(direct.RefreshKeys(nullptr, 0), platform::kEFail);
    EXPECT_FALSE(direct.Reload(false));
    ASSERT_TRUE(direct.Init(kConfigModeDirect));
    EXPECT_TRUE(direct.GetStore()->IsDirectMode());
    EXPECT_EQ(clock_.reloadEnabled(), 0) << "direct mode leaves the clock's reload off";
    EXPECT_NE(direct.GetMessengerWindow(), WindowHandle::None);
    EXPECT_FALSE(direct.Init(kConfigModeCached));
    EXPECT_TRUE(direct.GetStore()->IsDirectMode()) << "a second Init changes nothing";

    CConfigureInst cached(files_.folders(), &clock_);
    ASSERT_TRUE(cached.Init(kConfigModeCached));
    EXPECT_FALSE(cached.GetStore()->IsDirectMode());
    EXPECT_EQ(clock_.reloadEnabled(), 1);
}

TEST_F(ConfigureInstTest, ListenerOnTheWindowThreadGetsAChangeMadeElsewhere) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeDirect));
    std::vector<Seen> seen;
    // The listener also reads the user ini from disk, to show what the file held while the
    // listener ran.
    config.SetChangeListener([&](const char16_t* key, ConfigValue& value) {
        seen.push_back(
            {std::this_thread::get_id(), key, std::u16string(value.valueText()),
             value.timeText() ? std::optional<std::u16string>(*value.timeText()) : std::nullopt,
             platform::getProfileString(u"Default", key, u"", files_.userIni())});
    });

    // The writes run on another thread, but the listener must run on this thread, once the pump
    // handles the posted message.
    std::thread writer([&] {
        EXPECT_TRUE(config.StoreString(u"/Skin/Quiet", u"unheard"));
        EXPECT_TRUE(config.SetString("/Skin/Name", u"绿"));
    });
    writer.join();
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
    // pumpUntil stops at the first call. drain then handles anything else already queued, so a
    // call caused by StoreString would show in the count.
    drain();
    ASSERT_EQ(seen.size(), 1u) << "StoreString notifies nobody";
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].key, u"/Skin/Name");
    EXPECT_EQ(seen[0].value, u"绿");
    EXPECT_EQ(seen[0].time, u"1500000000");
    // The user ini stores "@value@time". "绿" written at the fixed time 1500000000 therefore reads
    // "@绿@1500000000".
    EXPECT_EQ(seen[0].fileAtThatMoment, u"@绿@1500000000") << "the file was written first";

    // Common keys have no time; clearing the listener stops the calls.
    ASSERT_TRUE(config.SetBool(u"/Common/On", true));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1].value, u"true");
    // Keys under /Common carry no time, so their timeText is empty.
    EXPECT_EQ(seen[1].time, std::nullopt);
    config.ClearChangeListener();
    ASSERT_TRUE(config.SetBool(u"/Common/On", false));
    drain();
    EXPECT_EQ(seen.size(), 2u);
}

// In cached mode a value stays as first read even after the file changes on disk. It is reread
// only when a reload message is dispatched.
TEST_F(ConfigureInstTest, ReloadMessageRereadsAFileChangedBehindOurBack) {
    files_.write(files_.defaultIni(), u"[Default]\r\n/A/a=1\r\n");
    files_.write(files_.commonIni(), u"[Common]\r\n/Common/Host=old\r\n");
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeCached));
    RecordingCenter center;
    ASSERT_TRUE(config.Attach(&center));
    int reloads = 0;
    config.SetReloadListener([&] { ++reloads; });

    files_.write(files_.commonIni(), u"[Common]\r\n/Common/Host=new\r\n");
    std::u16string value;
    ASSERT_TRUE(GetConfigString(config, u"/Common/Host", value));
    EXPECT_EQ(value, u"old") << "cached until told";

    // Another process announces a reload through the center.
    CConfigMsgDispatcher& dispatcher = config.GetDispatcher();
    ASSERT_TRUE(dispatcher.IsConfigMessage(dispatcher.ReloadMessage()));
    // Dispatch runs on another thread, as a center would run it. The reread is visible once
    // Dispatch returns, but the reload listener runs only when this thread pumps.
    std::thread center_thread(
        [&] { EXPECT_TRUE(dispatcher.Dispatch(dispatcher.ReloadMessage(), 0, nullptr)); });
    center_thread.join();
    ASSERT_TRUE(GetConfigString(config, u"/Common/Host", value));
    EXPECT_EQ(value, u"new");
    ASSERT_TRUE(pumpUntil([&] { return reloads == 1; }));
    EXPECT_TRUE(center.takeSent().empty()) << "a reload that came from outside is not sent back";

    // Our own reload with broadcast goes out through the center, and to the listener.
    ASSERT_TRUE(config.Reload(true));
    ASSERT_TRUE(pumpUntil([&] { return reloads == 2; }));
    auto sent = center.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, dispatcher.ReloadMessage());
    EXPECT_EQ(sent[0].second, u"<null>");
    ASSERT_TRUE(config.Detach());
}

// Without an attached center both broadcasts fail. Reload(true) still succeeds and reaches the
// listener.
TEST_F(ConfigureInstTest, ReloadWithoutCenterOnlyTellsTheListener) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeDirect));
    int reloads = 0;
    config.SetReloadListener([&] { ++reloads; });
    EXPECT_FALSE(config.BroadcastReload());
    EXPECT_FALSE(config.BroadcastClockChange());
    ASSERT_TRUE(config.Reload(true));
    ASSERT_TRUE(pumpUntil([&] { return reloads == 1; }));
}

TEST_F(ConfigureInstTest, ChangeMessagesFromOtherProcesses) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeCached));
    RecordingCenter center;
    ASSERT_TRUE(config.Attach(&center));
    // Attach calls OnAttach once and registers the instance's own dispatcher.
    EXPECT_EQ(center.attaches, 1);
    EXPECT_EQ(center.added, &config.GetDispatcher());
    std::vector<Seen> seen;
    config.SetChangeListener([&](const char16_t* key, ConfigValue& value) {
        seen.push_back(
            {std::this_thread::get_id(),
             key,
             std::u16string(value.valueText()),
             value.timeText() ? std::optional<std::u16string>(*value.timeText()) : std::nullopt,
             {}});
    });
    CConfigMsgDispatcher& dispatcher = config.GetDispatcher();
    const unsigned change = dispatcher.ChangeMessage();
    // The payload points into the case's text without copying it, so the text must outlive
    // Dispatch. The length counts UTF-16 units, embedded NULs included.
    auto payload = [](std::u16string_view text) {
        ConfigMsgPayload p;
        p.chars = text.data();
        p.length = static_cast<std::uint32_t>(text.size());
        return p;
    };
    struct Case {
        const char* what;
        std::u16string text;
        bool accepted;
        std::u16string key, value;
        std::optional<std::u16string> time;
    };
    using namespace std::string_literals;
    // A payload is the key, a NUL and the value, optionally followed by a NUL and a time; a key
    // without a NUL gives an empty value. The s suffix keeps the embedded NULs in the string. The
    // literal is split after "\0" so the following digits are not read as part of an octal escape.
    const Case cases[] = {
        {"key, value", u"/K/a\0v"s, true, u"/K/a", u"v", std::nullopt},
        {"key, value, time",
         u"/K/b\0w\0"s
         u"1600000000",
         true, u"/K/b", u"w", u"1600000000"},
        {"key alone", u"/Common/c"s, true, u"/Common/c", u"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        const ConfigMsgPayload p = payload(c.text);
        EXPECT_EQ(dispatcher.Dispatch(change, 0, &p), c.accepted);
        ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen[0].key, c.key);
        EXPECT_EQ(seen[0].value, c.value);
        EXPECT_EQ(seen[0].time, c.time);
        std::u16string stored;
        // A received change is stored in memory. GetTimeAttr succeeds exactly when the message
        // carried a time.
        EXPECT_TRUE(GetConfigString(config, c.key.c_str(), stored));
        EXPECT_EQ(stored, c.value);
        int time = 0;
        EXPECT_EQ(config.GetTimeAttr(c.key.c_str(), time), c.time.has_value());
    }
    // The three cases above only changed memory, and the user ini was never created.
    EXPECT_FALSE(fs::exists(files_.userIni())) << "a change from elsewhere is not written again";

    const ConfigMsgPayload empty = payload(u"");
    const ConfigMsgPayload nullChars{};
    // A null payload, empty text and a payload with null chars are all refused.
    EXPECT_FALSE(dispatcher.Dispatch(change, 0, nullptr));
    EXPECT_FALSE(dispatcher.Dispatch(change, 0, &empty));
    EXPECT_FALSE(dispatcher.Dispatch(change, 0, &nullChars));
    // WM_INNER_CONFIG_CHANGE is not one of the dispatcher's messages, so Dispatch refuses it.
    EXPECT_FALSE(dispatcher.IsConfigMessage(WM_INNER_CONFIG_CHANGE));
    EXPECT_FALSE(dispatcher.Dispatch(WM_INNER_CONFIG_CHANGE, 0, nullptr));
    // AllowMessages accepts the instance's own messenger window and refuses the None handle.
    EXPECT_TRUE(dispatcher.AllowMessages(config.GetMessengerWindow()));
    EXPECT_FALSE(dispatcher.AllowMessages(WindowHandle::None));

    // Our own changes go out as "key NUL value [NUL time]".
    center.takeSent();
    ASSERT_TRUE(config.SetString(u"/K/own", u"x"));
    ASSERT_TRUE(config.SetInt(u"/Common/own", 5));
    auto sent = center.takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, change);
    // "/K/own" gets the fixed clock's stamp 1500000000. "/Common/own" gets none, and the int 5
    // travels as its text.
    EXPECT_EQ(sent[0].second, u"/K/own\0x\0"s
                              u"1500000000");
    EXPECT_EQ(sent[1].second, u"/Common/own\0"s
                              u"5");
    EXPECT_TRUE(config.BroadcastClockChange());
    EXPECT_EQ(center.takeSent().at(0).first, dispatcher.ClockChangeMessage());

    ASSERT_TRUE(config.Detach());
    EXPECT_EQ(center.removed, &config.GetDispatcher());
    EXPECT_EQ(center.detaches, 1);
    // A second Detach fails, because nothing is attached any more.
    EXPECT_FALSE(config.Detach());
    EXPECT_FALSE(dispatcher.Dispatch(change, 0, nullptr));
}

// Dispatching ClockChangeMessage makes the instance reload the clock once.
TEST_F(ConfigureInstTest, ClockChangeMessageReloadsTheClock) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeDirect));
    RecordingCenter center;
    ASSERT_TRUE(config.Attach(&center));
    EXPECT_TRUE(
        config.GetDispatcher().Dispatch(config.GetDispatcher().ClockChangeMessage(), 0, nullptr));
    EXPECT_EQ(clock_.reloads(), 1);
    ASSERT_TRUE(config.Detach());
}

// ApplyChange with a narrow key calls the listener directly on the calling thread and posts
// nothing. A null key is refused.
TEST_F(ConfigureInstTest, ApplyChangeWithANarrowKeyCallsTheListenerAtOnce) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeCached));
    std::vector<Seen> seen;
    config.SetChangeListener([&](const char16_t* key, ConfigValue& value) {
        seen.push_back(
            {std::this_thread::get_id(), key, std::u16string(value.valueText()), std::nullopt, {}});
    });
    std::thread other([&] {
        ConfigValue value(u"now", std::nullopt);
        EXPECT_TRUE(config.ApplyChange("/K/narrow", &value));
        EXPECT_FALSE(config.ApplyChange(static_cast<const char*>(nullptr), &value));
    });
    const auto otherId = other.get_id();
    other.join();
    ASSERT_EQ(seen.size(), 1u) << "already called, without any message handled";
    // The listener ran on the other thread, before this thread handled any message.
    EXPECT_EQ(seen[0].thread, otherId);
    EXPECT_EQ(seen[0].key, u"/K/narrow");
    // drain shows that nothing was also queued for a later call.
    drain();
    EXPECT_EQ(seen.size(), 1u);
}

// In cached mode RefreshKeys rereads the listed keys from the files. It returns kSOk when every
// key is found, kSFalse when only some are, and kEFail when none are or the count is 0. In direct
// mode it returns kSOk even for keys found nowhere.
TEST_F(ConfigureInstTest, RefreshKeysCountsWhatWasFound) {
    files_.write(files_.defaultIni(), u"[Default]\r\n/A/a=1\r\n");
    CConfigureInst cached(files_.folders(), &clock_);
    ASSERT_TRUE(cached.Init(kConfigModeCached));
    // The user ini is written after Init, so the cache does not know /A/b until RefreshKeys reads
    // it.
    files_.write(files_.userIni(), u"[Default]\r\n/A/b=@2\r\n");
    const char16_t* oneOfThree[] = {u"/A/x", u"/A/b", u"/A/y"};
    const char16_t* none[] = {u"/A/x", u"/A/y"};
    const char16_t* all[] = {u"/A/a", u"/A/b"};
    // Only /A/b of the three keys exists, so one found out of three gives kSFalse.
    EXPECT_EQ(cached.RefreshKeys(oneOfThree, 3), platform::kSFalse);
    EXPECT_EQ(cached.RefreshKeys(none, 2), platform::kEFail);
    EXPECT_EQ(cached.RefreshKeys(all, 2), platform::kSOk);
    EXPECT_EQ(cached.RefreshKeys(all, 0), platform::kEFail);
    int b = 0;
    // The refresh loaded /A/b, and its stored "@2" reads back as the integer 2.
    EXPECT_TRUE(cached.GetInt(u"/A/b", b));
    EXPECT_EQ(b, 2);

    CConfigureInst direct(files_.folders(), &clock_);
    ASSERT_TRUE(direct.Init(kConfigModeDirect));
    EXPECT_EQ(direct.RefreshKeys(none, 2), platform::kSOk);
}

// Three threads set ten keys each at the same time. Every key must reach the listener, and every
// value must read back.
TEST_F(ConfigureInstTest, ManyWritersOneListener) {
    CConfigureInst config(files_.folders(), &clock_);
    ASSERT_TRUE(config.Init(kConfigModeCached));
    std::set<std::u16string> keys;
    config.SetChangeListener([&](const char16_t* key, ConfigValue&) { keys.insert(key); });
    constexpr int kThreads = 3;
    constexpr int kWrites = 10;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                // Keys differ per thread and per write; thread 1, write 4 gives "/T1/K4". No two
                // writers touch the same key.
                const std::string key = "/T" + std::to_string(t) + "/K" + std::to_string(i);
                EXPECT_TRUE(config.SetInt(key.c_str(), i));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // keys is a set, so the wait is for 30 distinct keys, however often one is reported.
    ASSERT_TRUE(pumpUntil([&] { return keys.size() == kThreads * kWrites; }));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string key = "/T" + std::to_string(t) + "/K" + std::to_string(i);
            int value = -1;
            EXPECT_TRUE(config.GetInt(key.c_str(), value));
            EXPECT_EQ(value, i);
        }
    }
}

} // namespace
} // namespace glyphor::config
