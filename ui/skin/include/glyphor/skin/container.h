#pragma once

#include "glyphor/skin/control.h"

#include <memory>
#include <vector>

namespace glyphor::skin {

// A control that owns children. Children with a "pos" keep it; children without one fill the
// container (inside its inset).
class CContainerUI : public CControlUI {
public:
    CContainerUI();
    ~CContainerUI() override;

    CDuiString GetClass() const override { return u"ContainerUI"; }
    void* GetInterface(std::u16string_view name) override;

    // Takes ownership. The child joins the manager's name table when this container has one.
    bool Add(CControlUI* control);
    int GetCount() const { return static_cast<int>(items_.size()); }
    CControlUI* GetItemAt(int index) const;

    void SetPos(const QRect& pos) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    void Init(CPaintManagerUI* manager, CControlUI* parent) override;

    // Depth-first search of this container and its descendants, this container included.
    CControlUI* FindSubControl(const CDuiString& name);

    QRect GetInset() const { return inset_; }
    // Lays the children out again, after one of them was shown, hidden or resized; while the
    // manager defers layout, nothing happens.
    void NeedUpdate();

protected:
    // Places every child; the default keeps "pos" or fills the area inside the inset. Reached
    // only through NeedUpdate, SetPos, Add and the layout attributes.
    virtual void LayoutChildren();
    const std::vector<std::unique_ptr<CControlUI>>& items() const { return items_; }

private:
    std::vector<std::unique_ptr<CControlUI>> items_;
    QRect inset_; // left, top, right, bottom as x, y, width, height
};

// Stacks children from the top: each takes its "height" (or an equal share of what the fixed ones
// leave) and the full width inside the inset. Children marked "float" keep their "pos" instead.
class CVerticalLayoutUI : public CContainerUI {
public:
    CDuiString GetClass() const override { return u"VerticalLayoutUI"; }
    void* GetInterface(std::u16string_view name) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;

protected:
    void LayoutChildren() override;

private:
    int childPadding_ = 0;
};

} // namespace glyphor::skin
