#include "builder_p.h"
#include "control_p.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/log.h"

#include <pugixml.hpp>
#include <string>

namespace glyphor::skin::detail {

namespace {

// Skin files are a few kilobytes; anything this large is not one.
constexpr std::uintmax_t kMaxSkinBytes = 4 * 1024 * 1024;

CDuiString fromUtf8(const char* text) {
    return CDuiString::FromUtf8(text);
}

CControlUI* createKnown(std::u16string_view className) {
    if (equalsNoCase(className, u"Control")) {
        return new CControlUI;
    }
    if (equalsNoCase(className, u"Container")) {
        return new CContainerUI;
    }
    if (equalsNoCase(className, u"VerticalLayout")) {
        return new CVerticalLayoutUI;
    }
    if (equalsNoCase(className, u"Label")) {
        return new CLabelUI;
    }
    if (equalsNoCase(className, u"Text")) {
        return new CTextUI;
    }
    if (equalsNoCase(className, u"Button")) {
        return new CButtonUI;
    }
    if (equalsNoCase(className, u"Edit")) {
        return new CEditUI;
    }
    if (equalsNoCase(className, u"RichEdit")) {
        return new CRichEditUI;
    }
    return nullptr;
}

void buildChildren(const pugi::xml_node& node, CContainerUI& parent,
                   IDialogBuilderCallback* callback) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        const CDuiString className = fromUtf8(child.name());
        CControlUI* control = createKnown(className.str());
        if (control == nullptr && callback != nullptr) {
            control = callback->CreateControl(className);
        }
        if (control == nullptr) {
            stats::Log(stats::kLogFailure, "skin", "skin: unknown control class '%s' skipped",
                       child.name());
            continue;
        }
        parent.Add(control);
        for (const pugi::xml_attribute& attribute : child.attributes()) {
            control->SetAttribute(fromUtf8(attribute.name()).str(),
                                  fromUtf8(attribute.value()).str());
        }
        auto* container = static_cast<CContainerUI*>(control->GetInterface(u"Container"));
        if (container != nullptr) {
            buildChildren(child, *container, callback);
        } else if (child.first_child().type() == pugi::node_element) {
            stats::Log(stats::kLogFailure, "skin", "skin: '%s' holds no controls; children skipped",
                       child.name());
        }
    }
    parent.NeedUpdate();
}

Result<CContainerUI*> buildFromDocument(const pugi::xml_document& document,
                                        CPaintManagerUI& manager, CWindowWnd* window,
                                        IDialogBuilderCallback* callback) {
    const pugi::xml_node node = document.child("Window");
    if (!node) {
        return makeError("the skin has no <Window> element");
    }
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        const CDuiString name = fromUtf8(attribute.name());
        const CDuiString value = fromUtf8(attribute.value());
        int l = 0, t = 0, r = 0, b = 0;
        int number = 0;
        bool flag = false;
        bool good = true;
        if (name.EqualsNoCase(u"size")) {
            good = parseMargins(value.str() + u",0,0", l, t, r, b) && l > 0 && t > 0;
            if (good) {
                manager.SetInitSize(QSize(l, t));
            }
        } else if (name.EqualsNoCase(u"caption")) {
            good = parseInt(value.str(), number) && number >= 0;
            if (good) {
                manager.SetCaptionHeight(number);
            }
        } else if (name.EqualsNoCase(u"layered")) {
            good = parseBool(value.str(), flag);
            if (good) {
                manager.SetLayeredWindow(flag);
            }
        } else if (name.EqualsNoCase(u"focuscolor")) {
            QRgb color = 0;
            good = ParseColor(value.str(), color);
            if (good) {
                manager.SetFocusColor(color);
            }
        } else if (name.EqualsNoCase(u"layeredimage")) {
            manager.SetLayeredWindowBkImage(value);
        } else if (name.EqualsNoCase(u"layeredoffset") || name.EqualsNoCase(u"layeredcorner")) {
            good = parseMargins(value.str(), l, t, r, b) && l >= 0 && t >= 0 && r >= 0 && b >= 0;
            if (good && name.EqualsNoCase(u"layeredoffset")) {
                manager.SetLayeredWindowOffset(QMargins(l, t, r, b));
            } else if (good) {
                manager.SetLayeredWindowBkImageCorner(QMargins(l, t, r, b));
            }
        }
        if (!good) {
            stats::Log(stats::kLogFailure, "skin", "skin: bad value '%s' for window attribute '%s'",
                       attribute.value(), attribute.name());
        }
    }
    // The root belongs to the manager before any child is built, so every control gets its
    // manager, its name registered and its widget inside the window as it is made.
    auto* root = new CContainerUI;
    manager.AttachDialog(root, window);
    root->SetPos(QRect(QPoint(0, 0), manager.GetInitSize()));
    buildChildren(node, *root, callback);
    manager.UpdateTabOrder();
    return root;
}

} // namespace

Result<CContainerUI*> buildSkinFromText(std::string_view xml, CPaintManagerUI& manager,
                                        CWindowWnd* window, IDialogBuilderCallback* callback) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        return makeError(std::string("the skin is not well-formed XML: ") + parsed.description() +
                         " at byte " + std::to_string(parsed.offset));
    }
    return buildFromDocument(document, manager, window, callback);
}

Result<CContainerUI*> buildSkin(const std::filesystem::path& file, CPaintManagerUI& manager,
                                CWindowWnd* window, IDialogBuilderCallback* callback) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        return makeError("cannot read the skin " + file.string() + ": " + error.message());
    }
    if (size > kMaxSkinBytes) {
        return makeError("the skin " + file.string() + " is too large to be one");
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(file.c_str());
    if (!parsed) {
        return makeError("the skin " + file.string() + " is not well-formed XML: " +
                         parsed.description() + " at byte " + std::to_string(parsed.offset));
    }
    return buildFromDocument(document, manager, window, callback);
}

} // namespace glyphor::skin::detail
