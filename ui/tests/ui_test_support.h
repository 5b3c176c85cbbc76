#pragma once

#include "glyphor/ui/ani_ctrl.h"
#include "glyphor/ui/dui_wnd_base.h"
#include "skin_test_support.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glyphor::ui::testing {

using glyphor::testing::FifoTrap;
using skin::testing::app;

// Runs a program to its end; true when it exits with 0. Its output goes to the test's log.
bool run(const std::string& program, const std::vector<std::string>& arguments);
// Runs a program and returns what it printed (empty on failure).
std::string output(const std::string& program, const std::vector<std::string>& arguments);

// What an independent vCard parser (python3-vobject) reads from a record: each property's values
// by name with parameters ("TEL;HOME"), a structured value as its first component (or
// "<split: ...>" when a separator split it), and whether the record is valid vCard 3.0.
struct ParsedCard {
    bool valid = false;
    std::map<std::string, std::vector<std::string>> properties;
};
// nullopt (and the parser's complaint in the test's log) when it cannot read the record at all.
std::optional<ParsedCard> parseVCard(const std::string& record);

// A resource folder with pictures made by the independent tools.
class ResourceFolder : public skin::testing::ResourceFolder {
public:
    ResourceFolder()
        : skin::testing::ResourceFolder("glyphor-ui-") {}

    // A solid picture made by ImageMagick, colour as "#RRGGBB" or "#RRGGBBAA".
    void solid(const std::string& name, const std::string& colour, int width = 4,
               int height = 3) const;

    // An animated PNG assembled by apngasm from existing frame files (copied to numbered
    // names, since apngasm counts up from the first name it is given). Extra arguments go last
    // (delay "1 5", "-l2", "-kp").
    bool apng(const std::string& name, const std::vector<std::string>& frames,
              const std::vector<std::string>& extra) const;
};

// A skinned window of our window base; offers CAniCtrlUI for "AniCtrl" as the dialog does and
// keeps every notification.
class TestWindow : public CDuiWndBase {
public:
    explicit TestWindow(std::u16string skinFile)
        : skinFile_(std::move(skinFile)) {}

    void Notify(skin::TNotifyUI& msg) override { notifications.push_back(msg); }
    skin::CControlUI* CreateControl(const skin::CDuiString& className) override;

    template <typename T> T* find(const char16_t* name) {
        return dynamic_cast<T*>(GetPaintManager().FindControl(name));
    }
    int count(std::u16string_view type, const skin::CControlUI* sender) const;

    std::vector<skin::TNotifyUI> notifications;

protected:
    skin::CDuiString GetWindowClassName() const override { return u"TestWindow"; }
    skin::CDuiString GetSkinFolder() override { return u""; }
    skin::CDuiString GetSkinFile() override { return skinFile_; }

private:
    std::u16string skinFile_;
};

} // namespace glyphor::ui::testing
