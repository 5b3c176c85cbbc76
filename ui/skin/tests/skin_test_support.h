#pragma once

#include "glyphor/skin/window_wnd.h"
#include "support/fifo_trap.h"

#include <QApplication>
#include <filesystem>
#include <string>
#include <vector>

namespace glyphor::skin::testing {

// The one QApplication of a test binary; the platform comes from QT_QPA_PLATFORM.
QApplication& app();

// A fresh resource folder that the paint manager resolves names in; removed at destruction.
class ResourceFolder {
public:
    explicit ResourceFolder(const std::string& prefix = "glyphor-skin-");
    ~ResourceFolder();
    ResourceFolder(const ResourceFolder&) = delete;
    ResourceFolder& operator=(const ResourceFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    void write(const std::string& name, const std::string& content) const;
    // A solid picture of one colour (0xAARRGGBB).
    void writePicture(const std::string& name, int width, int height, unsigned argb) const;

private:
    std::filesystem::path path_;
};

using glyphor::testing::FifoTrap;

struct Recorded {
    std::u16string type;
    CControlUI* sender = nullptr;
    WPARAM wParam = 0;
};

struct RecordedMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    UINT notifyCode = 0; // for WM_NOTIFY
    std::uintptr_t notifyId = 0;
};

// A window over a skin file that remembers every notification and message it sees.
class RecordingWindow : public WindowImplBase {
public:
    explicit RecordingWindow(std::u16string skinFile)
        : skinFile_(std::move(skinFile)) {}
    ~RecordingWindow() override = default;

    void Notify(TNotifyUI& msg) override;
    LRESULT HandleCustomMessage(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override;
    CControlUI* CreateControl(const CDuiString& className) override;

    template <typename T> T* find(const char16_t* name) {
        return dynamic_cast<T*>(GetPaintManager().FindControl(name));
    }
    int count(std::u16string_view type) const;

    std::vector<Recorded> notifications;
    std::vector<RecordedMessage> messages;
    std::vector<std::u16string> offeredClasses;
    bool initWindowRan = false;

protected:
    CDuiString GetWindowClassName() const override { return u"TestWindow"; }
    CDuiString GetSkinFolder() override { return u""; }
    CDuiString GetSkinFile() override { return skinFile_; }
    void InitWindow() override;

private:
    std::u16string skinFile_;
};

} // namespace glyphor::skin::testing
