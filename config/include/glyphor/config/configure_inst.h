#pragma once

#include "glyphor/config/clock.h"
#include "glyphor/config/configure.h"
#include "glyphor/config/ime_buffer.h"
#include "glyphor/platform/hresult.h"
#include "glyphor/platform/message_queue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The process's one configuration object. It owns the store (glyphor/config/configure.h), offers
// typed reads and writes with UTF-16 ("W") or UTF-8 ("A") keys, and turns every change made
// through it into notifications: inside the process through a hidden message window on the
// thread that called Init, where the listeners run; across processes through a message center
// that a host may attach. No such center exists in this program, so only the in-process path
// is live; the center interfaces are the seam for one.
namespace glyphor::config {

using platform::HResult;
using platform::LParam;
using platform::LResult;
using platform::WindowHandle;
using platform::WParam;

// Private messages of the messenger window. For the change message, lParam is a record the
// instance made (key and a copy of the ConfigValue); the receiver frees it.
inline constexpr unsigned WM_INNER_CONFIG_CHANGE = 0x1080; // 4224
inline constexpr unsigned WM_INNER_CONFIG_RELOAD = 0x1081; // 4225

// Names of the registered change, reload and clock-change messages.
inline constexpr std::string_view kConfigChangeMessageName =
    "WINMSG_CONFIG_CHANGE_{13F64E2E-776F-48ec-91BD-557F48B68F02}";
inline constexpr std::string_view kConfigReloadMessageName =
    "WINMSG_CONFIG_RELOAD_{83FC6687-4411-4177-A050-7D82F8F5E872}";
inline constexpr std::string_view kConfigClockChangeMessageName =
    "WINMSG_CONFIG_CLOCKCHANGE_{CFD2312D-7AC6-49b3-A90E-7387A82234CD}";

// Init's modes.
inline constexpr int kConfigModeCached = 0; // any value but 1
inline constexpr int kConfigModeDirect = 1;

// What a center carries for the change message: the key, a NUL, the value and, when the change
// has a time attribute, a NUL and the time; no terminating NUL is counted. Reload and
// clock-change messages carry none.
struct ConfigMsgPayload {
    std::uint32_t reserved0 = 0;
    std::uint32_t reserved1 = 0;
    const char16_t* chars = nullptr;
    std::uint32_t length = 0;
};

// Receives the three configuration messages from a center. The order of the virtual operations
// is part of each interface below: keep it.
class IWinMsgDispatcher {
public:
    virtual ~IWinMsgDispatcher() = default;
    // Whether MESSAGE is one of the three registered configuration messages.
    virtual bool IsConfigMessage(unsigned message) = 0;
    virtual bool Dispatch(unsigned message, WParam wParam, const ConfigMsgPayload* payload) = 0;
    // Lets the configuration messages reach WINDOW.
    virtual bool AllowMessages(WindowHandle window) = 0;
};

// A host's carrier of messages between the input method's processes.
class IWinMsgCenter {
public:
    virtual ~IWinMsgCenter() = default;
    // Delivers MESSAGE with PAYLOAD (may be null) to the dispatchers of the other processes.
    virtual bool Send(unsigned message, const ConfigMsgPayload* payload) = 0;
    // Not used by the configuration.
    virtual bool Reserved(unsigned message) = 0;
    virtual bool AddDispatcher(IWinMsgDispatcher* dispatcher) = 0;
    virtual bool RemoveDispatcher(IWinMsgDispatcher* dispatcher) = 0;
    // Called once on attach and once on detach.
    virtual void OnAttach() = 0;
    virtual void OnDetach() = 0;
};

class IWinMsgCenterUser {
public:
    virtual ~IWinMsgCenterUser() = default;
    virtual bool Attach(IWinMsgCenter* center) = 0;
    virtual bool Detach() = 0;
};

// W keys are NUL-terminated UTF-16, A keys NUL-terminated UTF-8; a null key fails. Every
// operation that needs the store fails (false, or E_FAIL) before Init.
class IConfigureInst {
public:
    virtual ~IConfigureInst() = default;
    // kConfigModeDirect: a store without memory; any other mode: a cached one. Once only.
    virtual bool Init(int mode) = 0;
    virtual bool SetString(const char16_t* key, const char16_t* value) = 0;
    virtual bool SetStringUtf8(const char16_t* key, const char* value) = 0;
    virtual bool SetInt(const char16_t* key, int value) = 0;
    virtual bool SetBool(const char16_t* key, bool value) = 0;
    virtual bool SetString(const char* key, const char16_t* value) = 0;
    virtual bool SetStringUtf8(const char* key, const char* value) = 0;
    virtual bool SetInt(const char* key, int value) = 0;
    virtual bool SetBool(const char* key, bool value) = 0;
    // Writes that notify nobody.
    virtual bool StoreString(const char16_t* key, const char16_t* value) = 0;
    virtual bool StoreStringUtf8(const char16_t* key, const char* value) = 0;
    virtual bool StoreInt(const char16_t* key, int value) = 0;
    virtual bool StoreBool(const char16_t* key, bool value) = 0;
    virtual bool StoreString(const char* key, const char16_t* value) = 0;
    virtual bool StoreStringUtf8(const char* key, const char* value) = 0;
    virtual bool StoreInt(const char* key, int value) = 0;
    virtual bool StoreBool(const char* key, bool value) = 0;
    virtual bool GetInt(const char16_t* key, int& out) = 0;
    virtual bool GetBool(const char16_t* key, bool& out) = 0;
    virtual bool GetInt(const char* key, int& out) = 0;
    virtual bool GetBool(const char* key, bool& out) = 0;
    // A change made elsewhere: updates the store's memory (the file is not written) and tells
    // the change listener on the window thread.
    virtual bool ApplyChange(const char16_t* key, const ConfigValue* value) = 0;
    // The same, but the change listener runs at once, on the calling thread.
    virtual bool ApplyChange(const char* key, const ConfigValue* value) = 0;
    virtual bool Reserved1(const char16_t* key) = 0;
    virtual bool Reserved1(const char* key) = 0;
    virtual bool SetTimeAttr(const char16_t* key, int time) = 0;
    virtual bool SetTimeAttr(const char* key, int time) = 0;
    virtual bool GetTimeAttr(const char16_t* key, int& out) = 0;
    virtual bool GetTimeAttr(const char* key, int& out) = 0;
    virtual bool BroadcastReload() = 0;
    // Cached mode: re-reads each key from its file. S_OK when all were found, S_FALSE when
    // some, E_FAIL when none (or no keys, or no store). Direct mode: S_OK.
    virtual HResult RefreshKeys(const char16_t* const* keys, int count) = 0;
    // Re-loads the store, tells the reload listener on the window thread and, with BROADCAST,
    // the other processes.
    virtual bool Reload(bool broadcast) = 0;
    // The listeners run on the thread that called Init, when it handles its messages.
    virtual bool SetChangeListener(ConfigChangeListener listener) = 0;
    virtual bool SetReloadListener(ConfigReloadListener listener) = 0;
    virtual bool ClearChangeListener() = 0;
    virtual bool ClearReloadListener() = 0;
    // Cached mode only; release the array with FreeEnumeration.
    virtual bool Enumerate(ConfigEntry*& out, int& count, int scope) = 0;
    // Frees the array and sets the pointer null; returns false.
    virtual bool FreeEnumeration(ConfigEntry*& entries) = 0;
    virtual bool BroadcastClockChange() = 0;
    // On success the buffer holds the value as UTF-8 (or UTF-16) text; a null buffer fails.
    virtual bool GetStringUtf8(const char16_t* key, IIMEBuffer* buffer) = 0;
    virtual bool GetString(const char16_t* key, IIMEBuffer* buffer) = 0;
};

class CConfigureInst;

class CConfigMsgDispatcher final : public IWinMsgDispatcher {
public:
    // Registers the three message names.
    CConfigMsgDispatcher();

    bool IsConfigMessage(unsigned message) override;
    bool Dispatch(unsigned message, WParam wParam, const ConfigMsgPayload* payload) override;
    bool AllowMessages(WindowHandle window) override;

    void SetOwner(CConfigureInst* owner) { owner_ = owner; }
    unsigned ChangeMessage() const { return changeMessage_; }
    unsigned ReloadMessage() const { return reloadMessage_; }
    unsigned ClockChangeMessage() const { return clockChangeMessage_; }

private:
    std::atomic<CConfigureInst*> owner_{nullptr};
    const unsigned changeMessage_;
    const unsigned reloadMessage_;
    const unsigned clockChangeMessage_;
};

class CConfigureInst final : public IConfigureInst, public IWinMsgCenterUser {
public:
    // FOLDERS and CLOCK are handed to the store; CLOCK must outlive the instance (null: the
    // process-wide clock).
    explicit CConfigureInst(ConfigFolders folders = ConfigFolders::environment(),
                            IClockInst* clock = nullptr);
    // Destroy it on the thread that called Init, or once that thread has ended.
    ~CConfigureInst() override;
    CConfigureInst(const CConfigureInst&) = delete;
    CConfigureInst& operator=(const CConfigureInst&) = delete;

    bool Init(int mode) override;
    bool SetString(const char16_t* key, const char16_t* value) override;
    bool SetStringUtf8(const char16_t* key, const char* value) override;
    bool SetInt(const char16_t* key, int value) override;
    bool SetBool(const char16_t* key, bool value) override;
    bool SetString(const char* key, const char16_t* value) override;
    bool SetStringUtf8(const char* key, const char* value) override;
    bool SetInt(const char* key, int value) override;
    bool SetBool(const char* key, bool value) override;
    bool StoreString(const char16_t* key, const char16_t* value) override;
    bool StoreStringUtf8(const char16_t* key, const char* value) override;
    bool StoreInt(const char16_t* key, int value) override;
    bool StoreBool(const char16_t* key, bool value) override;
    bool StoreString(const char* key, const char16_t* value) override;
    bool StoreStringUtf8(const char* key, const char* value) override;
    bool StoreInt(const char* key, int value) override;
    bool StoreBool(const char* key, bool value) override;
    bool GetInt(const char16_t* key, int& out) override;
    bool GetBool(const char16_t* key, bool& out) override;
    bool GetInt(const char* key, int& out) override;
    bool GetBool(const char* key, bool& out) override;
    bool ApplyChange(const char16_t* key, const ConfigValue* value) override;
    bool ApplyChange(const char* key, const ConfigValue* value) override;
    bool Reserved1(const char16_t* key) override;
    bool Reserved1(const char* key) override;
    bool SetTimeAttr(const char16_t* key, int time) override;
    bool SetTimeAttr(const char* key, int time) override;
    bool GetTimeAttr(const char16_t* key, int& out) override;
    bool GetTimeAttr(const char* key, int& out) override;
    bool BroadcastReload() override;
    HResult RefreshKeys(const char16_t* const* keys, int count) override;
    bool Reload(bool broadcast) override;
    bool SetChangeListener(ConfigChangeListener listener) override;
    bool SetReloadListener(ConfigReloadListener listener) override;
    bool ClearChangeListener() override;
    bool ClearReloadListener() override;
    bool Enumerate(ConfigEntry*& out, int& count, int scope) override;
    bool FreeEnumeration(ConfigEntry*& entries) override;
    bool BroadcastClockChange() override;
    bool GetStringUtf8(const char16_t* key, IIMEBuffer* buffer) override;
    bool GetString(const char16_t* key, IIMEBuffer* buffer) override;
    // Takes one argument and does nothing.
    virtual bool Reserved2(std::intptr_t argument);

    bool Attach(IWinMsgCenter* center) override;
    bool Detach() override;

    // Handles the messenger window's messages: WM_INNER_CONFIG_CHANGE and _RELOAD call the
    // listeners. Leaves HANDLED false, so that default handling follows.
    LResult DispatchMsg(unsigned message, WParam wParam, LParam lParam, bool& handled);

    CConfigMsgDispatcher& GetDispatcher() { return dispatcher_; }
    IClockInst& GetClock() { return *clock_; }
    // None before Init.
    WindowHandle GetMessengerWindow() const { return messenger_.window; }
    // The store, for the instance's own parts; null before Init.
    CConfigure* GetStore() { return store_.get(); }

private:
    struct InnerChange {
        std::u16string key;
        ConfigValue value;
    };
    struct Messenger {
        std::function<LResult(unsigned, WParam, LParam, bool&)> handler;
        WindowHandle window = WindowHandle::None;
    };

    void OnStoreChange(const char16_t* key, ConfigValue& value);
    bool NotifyChangeInProcess(const char16_t* key, const ConfigValue& value);
    bool CreateMessenger();
    void SendChange(const char16_t* key, const ConfigValue& value);

    std::atomic<IWinMsgCenter*> center_{nullptr};
    std::unique_ptr<CConfigure> store_;
    CConfigMsgDispatcher dispatcher_;
    ConfigChangeListener changeListener_; // under lockA_
    ConfigReloadListener reloadListener_; // under lockB_
    Messenger messenger_;
    // Recursive, as the listeners may replace themselves.
    std::recursive_mutex lockA_;
    std::recursive_mutex lockB_;

    // Change records posted to the window and not yet handled; freed with the instance if the
    // window went first. Only pointers found here are taken from a message.
    std::mutex pendingMutex_;
    std::unordered_map<InnerChange*, std::unique_ptr<InnerChange>> pending_;

    const ConfigFolders folders_;
    IClockInst* const clock_;
};

// The process-wide instance (made on first use, never destroyed) and clock.
CConfigureInst& GetConfigureInst();

// Start-up: makes the process-wide instance and clock, marks the configuration as started and
// returns the instance's Init(mode). The main dialog calls it with kConfigModeDirect.
bool InitConfiguration(int mode);
// Whether InitConfiguration has run; settings are read only after it.
bool IsConfigurationStarted();

// The text of KEY through the instance's string getter; false when there is none.
bool GetConfigString(IConfigureInst& config, const char16_t* key, std::u16string& out);

} // namespace glyphor::config
