/*
 * Wraps one configuration store object behind a process-wide instance and keeps other parts of the
 * process and other processes told of its changes. Typed set, store and get calls are forwarded to
 * the store; each narrow-key overload first converts the key with WideKey. A change the store
 * reports goes two ways: a record is parked in pending_ and its pointer is posted to a hidden
 * messenger window, where DispatchMsg runs the change listener; the text is also packed into a
 * payload and sent through the attached message center. The dispatcher turns such payloads and
 * reload or clock messages from the center back into calls on its owner. Init must run before any
 * forwarded call does anything, and Attach must run before anything is sent or received between
 * processes.
 */
#include "glyphor/config/configure_inst.h"

#include "configure_p.h"
#include "glyphor/config/safe_window.h"
#include "glyphor/platform/text.h"
#include "glyphor/stats/log.h"

#include <cerrno>
#include <exception>

namespace glyphor::config {
namespace {

using platform::utf16ToUtf8;
using platform::utf8ToUtf16;

// Used only to turn keys into text for log lines.
std::string u8(std::u16string_view text) {
    return utf16ToUtf8(text);
}

// Converts an A key for the W operations; null stays null, so that the operation fails.
class WideKey {
public:
    // The null flag is kept apart from the text because converting an empty buffer would still
    // yield a non-null "" pointer. The pointer from get() lives only as long as this object, which
    // is enough for a temporary used within one call expression.
    explicit WideKey(const char* key)
        : null_(key == nullptr)
        , text_(key != nullptr ? utf8ToUtf16(key) : std::u16string()) {}
    const char16_t* get() const { return null_ ? nullptr : text_.c_str(); }

private:
    bool null_;
    std::u16string text_;
};

// Casts a pointer to int for %d trace output only; the value is never turned back into a pointer.
int pointerForLog(const void* pointer) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(pointer));
}

} // namespace

// Registers three named messages for traffic between processes; elsewhere an id of 0 is treated as
// not available.
CConfigMsgDispatcher::CConfigMsgDispatcher()
    : changeMessage_(platform::registerMessage(kConfigChangeMessageName))
    , reloadMessage_(platform::registerMessage(kConfigReloadMessageName))
    , clockChangeMessage_(platform::registerMessage(kConfigClockChangeMessageName)) {}

// Message 0 is excluded so that an id that stayed 0 can never match an incoming 0.
bool CConfigMsgDispatcher::IsConfigMessage(unsigned message) {
    return message != 0 && (message == changeMessage_ || message == reloadMessage_ ||
                            message == clockChangeMessage_);
}

// The owner is read atomically and is null after Detach, so messages are then refused. A change
// payload is key, NUL, value, then optionally NUL and time: "font\0Arial\0123" gives key "font",
// value "Arial", time "123", while "font" alone gives an empty value and no time. Exceptions are
// logged and reported as unhandled.
bool CConfigMsgDispatcher::Dispatch(unsigned message, WParam, const ConfigMsgPayload* payload) {
    CConfigureInst* owner = owner_.load();
    if (message == 0 || owner == nullptr) {
        return false;
    }
    try {
        if (message == changeMessage_) {
            if (payload == nullptr || payload->chars == nullptr || payload->length == 0) {
                return false;
            }
            // The payload length counts char16_t units, not bytes.
            const std::u16string_view text(payload->chars, payload->length);
            const std::size_t keyEnd = text.find(u'\0');
            const std::u16string key(text.substr(0, keyEnd));
            std::u16string_view value;
            std::optional<std::u16string_view> time;
            if (keyEnd != std::u16string_view::npos) {
                const std::u16string_view rest = text.substr(keyEnd + 1);
                const std::size_t valueEnd = rest.find(u'\0');
                value = rest.substr(0, valueEnd);
                if (valueEnd != std::u16string_view::npos) {
                    time = rest.substr(valueEnd + 1);
                }
            }
            // The message carries the value; a secret one stays out of the log.
            stats::Log(stats::kLogNotice, "Configure", "receive config change msg: %s",
                       (u8(key) + " " + detail::loggableValue(key, value)).c_str());
            // Applies through the wide-key ApplyChange, which notifies in-process listeners but
            // does not call SendChange, so a received change is not sent back to the center.
            ConfigValue record(value, time);
            owner->ApplyChange(key.c_str(), &record);
            return true;
        }
        if (message == reloadMessage_) {
            stats::Log(stats::kLogNotice, "Configure", "receive config reload msg");
            owner->Reload(false);
            return true;
        }
        if (message == clockChangeMessage_) {
            // A clock change message only makes the clock reload; the store is left alone.
            owner->GetClock().Reload();
            return true;
        }
    } catch (const std::exception& e) {
        stats::Log(stats::kLogFailure, "Configure", "Dispatch failed: %s", e.what());
    }
    return false;
}

bool CConfigMsgDispatcher::AllowMessages(WindowHandle window) {
    // Nothing filters messages between processes of different privilege here, so there is
    // nothing to allow; a window that does not exist still fails.
    return window != WindowHandle::None && platform::isWindow(window);
}

// Without a clock argument the global clock instance is used; the pointer is not owned here.
CConfigureInst::CConfigureInst(ConfigFolders folders, IClockInst* clock)
    : folders_(std::move(folders))
    , clock_(clock != nullptr ? clock : &GetClockInst()) {}

// The store goes first so its listener, which captures this, cannot run during teardown. If the
// window cannot be destroyed, its user data is zeroed so the procedure finds no record. Clearing
// pending_ frees records whose posted messages were never handled.
CConfigureInst::~CConfigureInst() {
    store_.reset(); // its listeners point here
    if (messenger_.window != WindowHandle::None &&
        !platform::destroyMessageWindow(messenger_.window)) {
        SafeSetWindowLong(messenger_.window, 0);
    }
    std::lock_guard lock(pendingMutex_);
    pending_.clear();
}

// Runs once: a second call returns false. Any mode other than kConfigModeDirect yields a cached
// store and turns on clock reloading. The messenger is created before the store listener is set,
// so OnStoreChange has a window to post to.
bool CConfigureInst::Init(int mode) {
    stats::Log(stats::kLogTrace, "Configure", "ConfigureInst初始化,cache mode %d", mode);
    if (store_) {
        return false;
    }
    try {
        if (mode == kConfigModeDirect) {
            store_ = std::make_unique<CConfigure>(ConfigMode::Direct, folders_, clock_);
        } else {
            store_ = std::make_unique<CConfigure>(ConfigMode::Cached, folders_, clock_);
            clock_->SetReloadEnabled(1);
        }
    } catch (const std::exception& e) {
        stats::Log(stats::kLogFailure, "Configure", "ConfigureInst Init failed: %s", e.what());
        return false;
    }
    messenger_.handler = [this](unsigned message, WParam wParam, LParam lParam, bool& handled) {
        return DispatchMsg(message, wParam, lParam, handled);
    };
    CreateMessenger();
    store_->SetChangeListener(
        [this](const char16_t* key, ConfigValue& value) { OnStoreChange(key, value); });
    return true;
}

// The procedure is created before the window exists, so the handle is shared through self and
// filled in after creation.
bool CConfigureInst::CreateMessenger() {
    // The procedure finds its record through the window's user data, as the window's other
    // users do; the handle is known only once the window exists.
    auto self = std::make_shared<WindowHandle>(WindowHandle::None);
    const WindowHandle window =
        SafeCreateWindowEx([self](unsigned message, WParam wParam, LParam lParam) -> LResult {
            auto* record = reinterpret_cast<Messenger*>(SafeGetWindowLongPtr(*self));
            stats::Log(stats::kLogTrace, "Messenger", "GetUserData %d", pointerForLog(record));
            if (record != nullptr) {
                bool handled = false;
                LResult result = 0;
                if (record->handler) {
                    result = record->handler(message, wParam, lParam, handled);
                } else {
                    stats::Log(stats::kLogTrace, "Messenger", "HandleMessageProc empty.");
                }
                if (handled) {
                    return result;
                }
            }
            stats::Log(stats::kLogTrace, "Messenger", "call default proc");
            // Messages with no record, or not marked handled, return 0.
            return 0;
        });
    if (window == WindowHandle::None) {
        stats::Log(stats::kLogFailure, "Messenger", "cannot create the messenger window");
        return false;
    }
    *self = window;
    // The user data points at the member messenger_, which stays valid as long as this instance;
    // the destructor zeroes it if the window outlives the instance.
    SafeSetWindowLong(window, reinterpret_cast<std::intptr_t>(&messenger_));
    stats::Log(stats::kLogTrace, "Messenger", "SetUserData %d", pointerForLog(&messenger_));
    messenger_.window = window;
    return true;
}

// lParam is looked up in pending_ instead of being dereferenced, so a stale or unknown pointer
// yields kEFail. The record is taken out under pendingMutex_ and the listener then runs without
// that lock.
LResult CConfigureInst::DispatchMsg(unsigned message, WParam, LParam lParam, bool&) {
    if (message == WM_INNER_CONFIG_CHANGE) {
        std::unique_ptr<InnerChange> record;
        {
            std::lock_guard lock(pendingMutex_);
            auto it = pending_.find(reinterpret_cast<InnerChange*>(lParam));
            if (it != pending_.end()) {
                record = std::move(it->second);
                pending_.erase(it);
            }
        }
        if (!record) {
            return platform::kEFail;
        }
        stats::Log(stats::kLogTrace, "Configure",
                   "DispatchMsg receive WM_INNER_CONFIG_CHANGE msg, path is %s",
                   u8(record->key).c_str());
        // lockA_ is held across the listener call, so SetChangeListener waits until the listener
        // returns.
        std::lock_guard lock(lockA_);
        if (changeListener_) {
            ConfigChangeListener listener = changeListener_;
            try {
                listener(record->key.c_str(), record->value);
            } catch (const std::exception& e) {
                stats::Log(stats::kLogFailure, "Configure", "change listener failed: %s", e.what());
            }
        }
    } else if (message == WM_INNER_CONFIG_RELOAD) {
        std::lock_guard lock(lockB_);
        if (reloadListener_) {
            ConfigReloadListener listener = reloadListener_;
            try {
                listener();
            } catch (const std::exception& e) {
                stats::Log(stats::kLogFailure, "Configure", "reload listener failed: %s", e.what());
            }
        }
    }
    return 0;
}

// pending_ owns each record until DispatchMsg takes it; only the raw pointer crosses the message
// queue, and each call makes a fresh record, so two changes to one key stay separate. Failing
// allocation returns false; a failed post removes the record again.
bool CConfigureInst::NotifyChangeInProcess(const char16_t* key, const ConfigValue& value) {
    InnerChange* raw = nullptr;
    try {
        auto record = std::make_unique<InnerChange>(InnerChange{key, value});
        raw = record.get();
        std::lock_guard lock(pendingMutex_);
        pending_.emplace(raw, std::move(record));
    } catch (const std::exception&) {
        return false;
    }
    if (platform::postMessage(messenger_.window, WM_INNER_CONFIG_CHANGE, 0,
                              reinterpret_cast<LParam>(raw))) {
        stats::Log(stats::kLogTrace, "Configure",
                   "NotifyChangeInProcess PostMessage success. path is %s", u8(key).c_str());
        return true;
    }
    // errno is read right after the failed post, before locking and logging can change it.
    const int error = errno;
    {
        std::lock_guard lock(pendingMutex_);
        pending_.erase(raw);
    }
    stats::Log(stats::kLogFailure, "Configure",
               "NotifyChangeInProcess PostMessage failed. path is %s, last error no is %d",
               u8(key).c_str(), error);
    return false;
}

// Builds the layout that Dispatch parses: key "a", value "1", time "5" give "a\01\05" with length
// 5; without a time, "a\01" with length 3. The payload points into text, which lives until this
// function returns.
void CConfigureInst::SendChange(const char16_t* key, const ConfigValue& value) {
    IWinMsgCenter* center = center_.load();
    if (center == nullptr || dispatcher_.ChangeMessage() == 0) {
        return;
    }
    std::u16string text(key);
    text += u'\0';
    text += value.valueText();
    if (auto time = value.timeText()) {
        text += u'\0';
        text += *time;
    }
    ConfigMsgPayload payload;
    payload.chars = text.data();
    payload.length = static_cast<std::uint32_t>(text.size());
    center->Send(dispatcher_.ChangeMessage(), &payload);
}

// Listeners in this process are notified before other processes are told.
void CConfigureInst::OnStoreChange(const char16_t* key, ConfigValue& value) {
    NotifyChangeInProcess(key, value);
    SendChange(key, value);
}

// Every forwarding call returns false while no store exists, that is before Init.
bool CConfigureInst::SetString(const char16_t* key, const char16_t* value) {
    return store_ && store_->SetString(key, value);
}
bool CConfigureInst::SetStringUtf8(const char16_t* key, const char* value) {
    return store_ && store_->SetStringUtf8(key, value);
}
bool CConfigureInst::SetInt(const char16_t* key, int value) {
    return store_ && store_->SetInt(key, value);
}
bool CConfigureInst::SetBool(const char16_t* key, bool value) {
    return store_ && store_->SetBool(key, value);
}
// Narrow-key overloads convert through WideKey; a null key stays null and the store call decides
// the result.
bool CConfigureInst::SetString(const char* key, const char16_t* value) {
    return SetString(WideKey(key).get(), value);
}
bool CConfigureInst::SetStringUtf8(const char* key, const char* value) {
    return SetStringUtf8(WideKey(key).get(), value);
}
bool CConfigureInst::SetInt(const char* key, int value) {
    return SetInt(WideKey(key).get(), value);
}
bool CConfigureInst::SetBool(const char* key, bool value) {
    return SetBool(WideKey(key).get(), value);
}
bool CConfigureInst::StoreString(const char16_t* key, const char16_t* value) {
    return store_ && store_->StoreString(key, value);
}
bool CConfigureInst::StoreStringUtf8(const char16_t* key, const char* value) {
    return store_ && store_->StoreStringUtf8(key, value);
}
bool CConfigureInst::StoreInt(const char16_t* key, int value) {
    return store_ && store_->StoreInt(key, value);
}
bool CConfigureInst::StoreBool(const char16_t* key, bool value) {
    return store_ && store_->StoreBool(key, value);
}
bool CConfigureInst::StoreString(const char* key, const char16_t* value) {
    return StoreString(WideKey(key).get(), value);
}
bool CConfigureInst::StoreStringUtf8(const char* key, const char* value) {
    return StoreStringUtf8(WideKey(key).get(), value);
}
bool CConfigureInst::StoreInt(const char* key, int value) {
    return StoreInt(WideKey(key).get(), value);
}
bool CConfigureInst::StoreBool(const char* key, bool value) {
    return StoreBool(WideKey(key).get(), value);
}
bool CConfigureInst::GetInt(const char16_t* key, int& out) {
    return store_ && store_->GetInt(key, out);
}
bool CConfigureInst::GetBool(const char16_t* key, bool& out) {
    return store_ && store_->GetBool(key, out);
}
bool CConfigureInst::GetInt(const char* key, int& out) {
    return GetInt(WideKey(key).get(), out);
}
bool CConfigureInst::GetBool(const char* key, bool& out) {
    return GetBool(WideKey(key).get(), out);
}

// A null value still applies the change but sends no notification. The notification is posted, so
// the listener runs later on the messenger window's thread.
bool CConfigureInst::ApplyChange(const char16_t* key, const ConfigValue* value) {
    if (!store_ || !store_->ApplyChange(key, value)) {
        return false;
    }
    if (value != nullptr) {
        NotifyChangeInProcess(key, *value);
    }
    return true;
}

// Unlike the wide-key overload, this calls the change listener at once on the caller's thread,
// with a copy of the value; the listener is copied under lockA_ and called without holding it.
bool CConfigureInst::ApplyChange(const char* key, const ConfigValue* value) {
    const WideKey wide(key);
    if (!store_ || !store_->ApplyChange(wide.get(), value)) {
        return false;
    }
    ConfigChangeListener listener;
    {
        std::lock_guard lock(lockA_);
        listener = changeListener_;
    }
    if (listener && value != nullptr) {
        ConfigValue copy(*value);
        try {
            listener(wide.get(), copy);
        } catch (const std::exception& e) {
            stats::Log(stats::kLogFailure, "Configure", "change listener failed: %s", e.what());
        }
    }
    return true;
}

bool CConfigureInst::Reserved1(const char16_t* key) {
    return store_ && store_->Reserved1(key);
}
bool CConfigureInst::Reserved1(const char* key) {
    return Reserved1(WideKey(key).get());
}
bool CConfigureInst::SetTimeAttr(const char16_t* key, int time) {
    return store_ && store_->SetTimeAttr(key, time);
}
bool CConfigureInst::SetTimeAttr(const char* key, int time) {
    return SetTimeAttr(WideKey(key).get(), time);
}
bool CConfigureInst::GetTimeAttr(const char16_t* key, int& out) {
    return store_ && store_->GetTimeAttr(key, out);
}
bool CConfigureInst::GetTimeAttr(const char* key, int& out) {
    return GetTimeAttr(WideKey(key).get(), out);
}

bool CConfigureInst::BroadcastReload() {
    IWinMsgCenter* center = center_.load();
    if (center == nullptr || dispatcher_.ReloadMessage() == 0) {
        return false;
    }
    return center->Send(dispatcher_.ReloadMessage(), nullptr);
}

// A direct store caches nothing, so there is nothing to refresh. Otherwise the result counts
// refreshed keys: of 3 keys, 0 gives kEFail, 2 give kSFalse, 3 give kSOk.
HResult CConfigureInst::RefreshKeys(const char16_t* const* keys, int count) {
    if (keys == nullptr || count <= 0 || !store_) {
        return platform::kEFail;
    }
    if (store_->IsDirectMode()) {
        return platform::kSOk;
    }
    int found = 0;
    for (int i = 0; i < count; ++i) {
        found += store_->RefreshKey(keys[i]) ? 1 : 0;
    }
    return found == 0 ? platform::kEFail : found == count ? platform::kSOk : platform::kSFalse;
}

// After a successful load, other processes are told only when broadcast is set; Dispatch passes
// false so a received reload is not sent on. The reload listener always runs on the messenger
// window's thread.
bool CConfigureInst::Reload(bool broadcast) {
    stats::Log(stats::kLogNotice, "Configure", "ConfigureInst Reload");
    if (!store_ || !store_->Load()) {
        return false;
    }
    if (broadcast) {
        BroadcastReload();
    }
    platform::postMessage(messenger_.window, WM_INNER_CONFIG_RELOAD, 0, 0);
    return true;
}

// Each listener has its own lock; passing nullptr clears it.
bool CConfigureInst::SetChangeListener(ConfigChangeListener listener) {
    std::lock_guard lock(lockA_);
    changeListener_ = std::move(listener);
    return true;
}

bool CConfigureInst::SetReloadListener(ConfigReloadListener listener) {
    std::lock_guard lock(lockB_);
    reloadListener_ = std::move(listener);
    return true;
}

bool CConfigureInst::ClearChangeListener() {
    return SetChangeListener(nullptr);
}

bool CConfigureInst::ClearReloadListener() {
    return SetReloadListener(nullptr);
}

// Without a store the outputs are reset so the caller does not read stale values.
bool CConfigureInst::Enumerate(ConfigEntry*& out, int& count, int scope) {
    if (!store_) {
        out = nullptr;
        count = 0;
        return false;
    }
    return store_->Enumerate(out, count, scope);
}

// Uses delete[], so it fits only arrays allocated with new[]; a null pointer is accepted. It
// returns false in every case.
bool CConfigureInst::FreeEnumeration(ConfigEntry*& entries) {
    delete[] entries;
    entries = nullptr;
    return false;
}

// Returns true whatever Send returns, unlike BroadcastReload, which passes Send's result on.
bool CConfigureInst::BroadcastClockChange() {
    IWinMsgCenter* center = center_.load();
    if (center == nullptr || dispatcher_.ClockChangeMessage() == 0) {
        return false;
    }
    center->Send(dispatcher_.ClockChangeMessage(), nullptr);
    return true;
}

// Succeeds only if the store has the key and the buffer accepts the text with kSOk.
bool CConfigureInst::GetStringUtf8(const char16_t* key, IIMEBuffer* buffer) {
    std::string value;
    if (buffer == nullptr || !store_ || !store_->GetStringUtf8(key, value)) {
        return false;
    }
    return buffer->SetTextA(value.c_str()) == platform::kSOk;
}

bool CConfigureInst::GetString(const char16_t* key, IIMEBuffer* buffer) {
    std::u16string value;
    if (buffer == nullptr || !store_ || !store_->GetString(key, value)) {
        return false;
    }
    return buffer->SetTextW(value.c_str()) == platform::kSOk;
}

// Ignores its argument and always returns true.
bool CConfigureInst::Reserved2(std::intptr_t) {
    return true;
}

// The owner is set before the dispatcher is added, so a message arriving right after registration
// finds it.
bool CConfigureInst::Attach(IWinMsgCenter* center) {
    if (center == nullptr) {
        return false;
    }
    center_ = center;
    dispatcher_.SetOwner(this);
    center->OnAttach();
    center->AddDispatcher(&dispatcher_);
    return true;
}

// The owner is cleared first so Dispatch refuses messages while removal runs; exchange makes a
// second Detach return false.
bool CConfigureInst::Detach() {
    dispatcher_.SetOwner(nullptr);
    IWinMsgCenter* center = center_.exchange(nullptr);
    if (center == nullptr) {
        return false;
    }
    center->RemoveDispatcher(&dispatcher_);
    center->OnDetach();
    return true;
}

// Created on first use and never deleted, so its destructor does not run at program exit.
CConfigureInst& GetConfigureInst() {
    static CConfigureInst* instance = new CConfigureInst();
    return *instance;
}

namespace {
// Set by InitConfiguration even when Init fails.
std::atomic<bool> configurationStarted{false};
}

// The mutex serializes start-up; GetClockInst is called so the clock exists before Init uses it.
bool InitConfiguration(int mode) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    CConfigureInst& instance = GetConfigureInst();
    GetClockInst();
    configurationStarted = true;
    return instance.Init(mode);
}

bool IsConfigurationStarted() {
    return configurationStarted.load();
}

// Reads the buffer as NUL-terminated char16_t text; if the buffer holds no data, out becomes empty
// and the call still returns true.
bool GetConfigString(IConfigureInst& config, const char16_t* key, std::u16string& out) {
    CIMEBuffer buffer;
    if (!config.GetString(key, &buffer)) {
        return false;
    }
    const void* data = nullptr;
    buffer.GetData(&data);
    out = data != nullptr ? std::u16string(static_cast<const char16_t*>(data)) : std::u16string();
    return true;
}

} // namespace glyphor::config
