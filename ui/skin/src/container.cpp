/*
 * Holds child controls and places them. A container owns its children and passes its manager down
 * to each one on Add and on Init. It lays them out whenever its position or contents change,
 * unless the manager is deferring layout. The base layout gives each child its own fixed position
 * or else the inner rectangle (the item rect less the inset), so those children overlap.
 * CVerticalLayoutUI instead stacks the visible children from top to bottom, giving fixed heights
 * first and sharing what remains among the others.
 */
#include "glyphor/skin/container.h"

#include "control_p.h"
#include "glyphor/skin/paint_manager.h"

namespace glyphor::skin {

CContainerUI::CContainerUI() = default;

CContainerUI::~CContainerUI() {
    // Children first: their widgets are children of ours and must go while ours still exists.
    items_.clear();
}

void* CContainerUI::GetInterface(std::u16string_view name) {
    if (detail::equalsNoCase(name, u"Container") || detail::equalsNoCase(name, u"IContainer")) {
        return this;
    }
    return CControlUI::GetInterface(name);
}

// Takes ownership of control. Init passes on this container's manager, which may still be null; a
// later Init on this container passes the manager down again to every child.
bool CContainerUI::Add(CControlUI* control) {
    if (control == nullptr) {
        return false;
    }
    items_.emplace_back(control);
    control->Init(manager_, this);
    NeedUpdate();
    return true;
}

// A negative or out-of-range index gives null.
CControlUI* CContainerUI::GetItemAt(int index) const {
    if (index < 0 || index >= GetCount()) {
        return nullptr;
    }
    return items_[static_cast<std::size_t>(index)].get();
}

void CContainerUI::SetPos(const QRect& pos) {
    CControlUI::SetPos(pos);
    NeedUpdate();
}

// With no manager there is nothing to defer, so layout runs at once.
void CContainerUI::NeedUpdate() {
    if (manager_ == nullptr || !manager_->IsLayoutDeferred()) {
        LayoutChildren();
    }
}

void CContainerUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    if (detail::equalsNoCase(name, u"inset")) {
        int l = 0, t = 0, r = 0, b = 0;
        if (detail::parseMargins(value, l, t, r, b)) {
            // This QRect holds margins rather than a rectangle: x, y, width and height are the
            // left, top, right and bottom insets, which is how LayoutChildren reads them.
            inset_ = QRect(l, t, r, b);
            LayoutChildren();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
        return;
    }
    CControlUI::SetAttribute(name, value);
}

void CContainerUI::Init(CPaintManagerUI* manager, CControlUI* parent) {
    CControlUI::Init(manager, parent);
    for (auto& item : items_) {
        item->Init(manager, this);
    }
}

// The search is depth-first. It checks this container's own name, then each child's name before
// that child's subtree, so the first match in document order wins; the result is null when nothing
// matches.
CControlUI* CContainerUI::FindSubControl(const CDuiString& name) {
    if (GetName() == name) {
        return this;
    }
    for (auto& item : items_) {
        if (item->GetName() == name) {
            return item.get();
        }
        if (auto* container = static_cast<CContainerUI*>(item->GetInterface(u"Container"))) {
            if (CControlUI* found = container->FindSubControl(name)) {
                return found;
            }
        }
    }
    return nullptr;
}

void CContainerUI::LayoutChildren() {
    const QRect inner =
        GetItemRect().adjusted(inset_.x(), inset_.y(), -inset_.width(), -inset_.height());
    for (auto& item : items_) {
        // A child with a fixed position keeps it. SetPos is still called, so a container child
        // lays out its own children.
        item->SetPos(item->HasFixedPos() ? item->GetPos() : inner);
    }
}

void* CVerticalLayoutUI::GetInterface(std::u16string_view name) {
    if (detail::equalsNoCase(name, u"VerticalLayout")) {
        return this;
    }
    return CContainerUI::GetInterface(name);
}

void CVerticalLayoutUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    if (detail::equalsNoCase(name, u"childpadding")) {
        int padding = 0;
        if (detail::parseInt(value, padding) && padding >= 0) {
            childPadding_ = padding;
            NeedUpdate();
        } else {
            detail::logBadAttribute(*this, name, value);
        }
        return;
    }
    CContainerUI::SetAttribute(name, value);
}

void CVerticalLayoutUI::LayoutChildren() {
    const QRect inset = GetInset();
    const QRect inner =
        GetItemRect().adjusted(inset.x(), inset.y(), -inset.width(), -inset.height());
    // Hidden children take no room, so showing one pane and hiding the others swaps them.
    int fixed = 0;
    int flexible = 0;
    int stacked = 0;
    // The first pass counts the stacked children and sums their fixed heights.
    for (auto& item : items()) {
        if (item->IsFloat() || !item->IsVisible()) {
            continue;
        }
        ++stacked;
        if (item->GetFixedHeight() > 0) {
            fixed += item->GetFixedHeight();
        } else {
            ++flexible;
        }
    }
    // Example: an inner height of 300, one child with fixed height 40 and two flexible ones,
    // padding 10. Then free = 300 − 40 − 2×10 = 240 and share = 120, and the children start at
    // top, top+50 and top+180. When fixed heights fill the space, free is 0 and flexible children
    // get no height.
    const int free = std::max(0, inner.height() - fixed - childPadding_ * std::max(0, stacked - 1));
    // Any remainder of the division is left empty at the bottom.
    const int share = flexible > 0 ? free / flexible : 0;
    int y = inner.top();
    for (auto& item : items()) {
        // Floating children take no part in the stack and keep their own position.
        if (item->IsFloat()) {
            item->SetPos(item->GetPos());
            continue;
        }
        if (!item->IsVisible()) {
            continue;
        }
        const int h = item->GetFixedHeight() > 0 ? item->GetFixedHeight() : share;
        // A fixed width is capped at the inner width, and every child is aligned to the left.
        const int w = item->GetFixedWidth() > 0 ? std::min(item->GetFixedWidth(), inner.width())
                                                : inner.width();
        item->SetPos(QRect(inner.left(), y, w, h));
        y += h + childPadding_;
    }
}

} // namespace glyphor::skin
