/*
 * Turns skin XML into a control tree. The text is parsed with pugixml. buildFromDocument then
 * checks the whole tree's depth and element count and applies the <Window> element's attributes to
 * the paint manager. It checks the resulting window size, and only then makes a root container,
 * attaches it to the manager and builds the children into it recursively, with layout held off
 * until the tree is complete. Known class names are made here and other names go to the callback.
 * A problem with the tree's shape or the window size fails the whole build with a message that
 * says where; a bad attribute value or an unknown class is logged and skipped.
 */
#include "builder_p.h"
#include "control_p.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/label.h"
#include "glyphor/stats/log.h"

#include <pugixml.hpp>
#include <string>

namespace glyphor::skin::detail {

namespace {

// Skin files are a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxSkinBytes = 4 * 1024 * 1024;

// pugixml hands out UTF-8 char strings, so every element name, attribute name and value passes
// through here before it reaches a control.
CDuiString fromUtf8(const char* text) {
    return CDuiString::FromUtf8(text);
}

// Names match regardless of case, so <button> and <BUTTON> both make a CButtonUI. These names are
// tried before the callback, so the callback never sees them and cannot replace them; every other
// name gives null.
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

// The recursion depth is bounded because checkTree has already refused anything nested deeper than
// kMaxSkinDepth.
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
        // An unknown class drops the element together with everything nested under it.
        if (control == nullptr) {
            stats::Log(stats::kLogFailure, "skin", "skin: unknown control class '%s' skipped",
                       child.name());
            continue;
        }
        // The control is added before its attributes are set, because Add gives it its manager and
        // parent, which attribute handlers may need.
        parent.Add(control);
        for (const pugi::xml_attribute& attribute : child.attributes()) {
            control->SetAttribute(fromUtf8(attribute.name()).str(),
                                  fromUtf8(attribute.value()).str());
        }
        // Only containers take children. Nested elements under any other control are ignored, and
        // are logged only when the first child is an element.
        auto* container = static_cast<CContainerUI*>(control->GetInterface(u"Container"));
        if (container != nullptr) {
            buildChildren(child, *container, callback);
        } else if (child.first_child().type() == pugi::node_element) {
            stats::Log(stats::kLogFailure, "skin", "skin: '%s' holds no controls; children skipped",
                       child.name());
        }
    }
}

// Refuses a tree that is nested too deep or holds too many elements, before any control is made.
// Walked without recursion: the document may be nested far deeper than the stack allows.
Result<void> checkTree(const pugi::xml_node& window) {
    // depth counts element levels below <Window>, which is not counted itself; elements counts
    // every element, whether its class is known or not.
    int depth = 0;
    int elements = 0;
    pugi::xml_node node = window.first_child();
    while (node && node != window) {
        if (node.type() == pugi::node_element) {
            ++depth;
            ++elements;
            if (depth > kMaxSkinDepth) {
                return makeError("it nests controls more than " + std::to_string(kMaxSkinDepth) +
                                 " levels deep (<" + node.name() + "> at byte " +
                                 std::to_string(node.offset_debug()) + ")");
            }
            if (elements > kMaxSkinControls) {
                return makeError("it holds more than " + std::to_string(kMaxSkinControls) +
                                 " controls (<" + node.name() + "> at byte " +
                                 std::to_string(node.offset_debug()) + ")");
            }
            // The walk descends first. A leaf element undoes its own depth step at once.
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            --depth;
        }
        // The walk climbs while the node is the last of its siblings, and each element it leaves
        // lowers the depth. Example: <Window><A><B/></A><C/></Window> reaches depth 2 at B, goes
        // back to 1 after B, to 0 leaving A, then to 1 at C, with 3 elements in all.
        while (node != window && !node.next_sibling()) {
            node = node.parent();
            if (node != window) {
                --depth;
            }
        }
        // Getting back to the window ends the outer loop.
        if (node != window) {
            node = node.next_sibling();
        }
    }
    return {};
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Window settings that decide how much memory the window and its companion take.
Result<void> checkWindowSize(const CPaintManagerUI& manager) {
    // The plain size is checked on its own; a layered window also adds its offsets on every side.
    const QSize size = manager.GetInitSize();
    const std::string most = " (at most " + std::to_string(kMaxWindowSide) + " pixels a side)";
    if (size.width() > kMaxWindowSide || size.height() > kMaxWindowSide) {
        return makeError("it asks for a window of " + sizeText(size.width(), size.height()) +
                         " pixels" + most);
    }
    if (!manager.GetLayeredWindow()) {
        return {};
    }
    const QMargins offset = manager.GetLayeredWindowOffset();
    const QMargins corner = manager.GetLayeredWindowBkImageCorner();
    // Summed in 64 bits: each offset alone may be near the int limit.
    const long long width = 0LL + size.width() + offset.left() + offset.right();
    const long long height = 0LL + size.height() + offset.top() + offset.bottom();
    // Example: a 400x300 size with offsets of 10 on each side makes a 420x320 window.
    if (width > kMaxWindowSide || height > kMaxWindowSide) {
        return makeError("its layered offsets make a window of " + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels" + most);
    }
    // Corners are margins of the background image, so they are checked only against the side
    // limit.
    if (std::max({corner.left(), corner.top(), corner.right(), corner.bottom()}) > kMaxWindowSide) {
        return makeError("its layered corners are larger than a window can be" + most);
    }
    return {};
}

Result<CContainerUI*> buildFromDocument(const pugi::xml_document& document,
                                        CPaintManagerUI& manager, CWindowWnd* window,
                                        IDialogBuilderCallback* callback) {
    // Only the first top-level <Window> element is read.
    const pugi::xml_node node = document.child("Window");
    if (!node) {
        return makeError("it has no <Window> element");
    }
    // A skin refused for its shape leaves manager untouched, because no attribute has been applied
    // yet.
    if (auto tree = checkTree(node); !tree) {
        return tree.error();
    }
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        const CDuiString name = fromUtf8(attribute.name());
        const CDuiString value = fromUtf8(attribute.value());
        int l = 0, t = 0, r = 0, b = 0;
        int number = 0;
        bool flag = false;
        // good stays true for attribute names not handled below, so those pass without a log.
        bool good = true;
        if (name.EqualsNoCase(u"size")) {
            // size holds two numbers. Appending ",0,0" pads it to the four that parseMargins
            // reads, so "400,300" gives l=400 and t=300 as the width and height, and both must be
            // positive.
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
            // The image name is stored as given; nothing here checks it.
            manager.SetLayeredWindowBkImage(value);
        } else if (name.EqualsNoCase(u"layeredoffset") || name.EqualsNoCase(u"layeredcorner")) {
            good = parseMargins(value.str(), l, t, r, b) && l >= 0 && t >= 0 && r >= 0 && b >= 0;
            if (good && name.EqualsNoCase(u"layeredoffset")) {
                manager.SetLayeredWindowOffset(QMargins(l, t, r, b));
            } else if (good) {
                manager.SetLayeredWindowBkImageCorner(QMargins(l, t, r, b));
            }
        }
        // A bad value leaves that setting as it was, and the build goes on.
        if (!good) {
            stats::Log(stats::kLogFailure, "skin", "skin: bad value '%s' for window attribute '%s'",
                       attribute.value(), attribute.name());
        }
    }
    // This is checked after every attribute, because the size and layered settings may come in any
    // order.
    if (auto sized = checkWindowSize(manager); !sized) {
        return sized.error();
    }
    // The root belongs to the manager before any child is built, so every control gets its
    // manager, its name registered and its widget inside the window as it is made. Layout waits
    // until the tree is complete, then places every control once.
    auto* root = new CContainerUI;
    manager.AttachDialog(root, window);
    {
        CPaintManagerUI::LayoutDeferral deferred(manager);
        // The root is sized to the initial window size. While layout is deferred, neither this
        // call nor any Add places children.
        root->SetPos(QRect(QPoint(0, 0), manager.GetInitSize()));
        buildChildren(node, *root, callback);
    }
    // The deferral has ended, so this lays out the whole tree once.
    root->NeedUpdate();
    // Tab order is worked out once every control exists.
    manager.UpdateTabOrder();
    return root;
}

// offset is pugixml's byte position of the error in the input.
std::string parseFailure(const pugi::xml_parse_result& parsed) {
    return std::string("it is not well-formed XML: ") + parsed.description() + " at byte " +
           std::to_string(parsed.offset);
}

} // namespace

// Builds from text held in memory, with the same checks as buildSkin apart from reading the file;
// the message names no file.
Result<CContainerUI*> buildSkinFromText(std::string_view xml, CPaintManagerUI& manager,
                                        CWindowWnd* window, IDialogBuilderCallback* callback) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        return makeError("the skin is not usable: " + parseFailure(parsed));
    }
    auto root = buildFromDocument(document, manager, window, callback);
    if (!root) {
        return makeError("the skin is not usable: " + root.error().message);
    }
    return root;
}

Result<CContainerUI*> buildSkin(const std::filesystem::path& file, CPaintManagerUI& manager,
                                CWindowWnd* window, IDialogBuilderCallback* callback) {
    // Refuses anything but a regular file of at most kMaxSkinBytes, before any parsing.
    const Result<std::string> content = platform::readRegularFile(file, kMaxSkinBytes);
    if (!content) {
        return makeError("cannot read the skin: " + content.error().message);
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(content->data(), content->size());
    // A parse failure and a build failure end up with the same message prefix, which names the
    // file.
    auto root = parsed ? buildFromDocument(document, manager, window, callback)
                       : Result<CContainerUI*>(makeError(parseFailure(parsed)));
    if (!root) {
        return makeError("the skin " + file.string() + " is not usable: " + root.error().message);
    }
    return root;
}

} // namespace glyphor::skin::detail
