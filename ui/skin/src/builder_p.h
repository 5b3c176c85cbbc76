#pragma once

#include "glyphor/base/result.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/paint_manager.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace glyphor::skin::detail {

// Reads a skin: the <Window> element's settings go to manager, and its child elements become
// the children of a root container that fills the window and that manager owns from then on
// (window may be null in tests: the widgets then have no window). Class names the library does
// not know go to callback (may be null). Fails only when the file cannot be read or is not a
// skin; a bad element or attribute is logged and skipped.
[[nodiscard]] Result<CContainerUI*> buildSkin(const std::filesystem::path& file,
                                              CPaintManagerUI& manager, CWindowWnd* window,
                                              IDialogBuilderCallback* callback);
[[nodiscard]] Result<CContainerUI*> buildSkinFromText(std::string_view xml,
                                                      CPaintManagerUI& manager, CWindowWnd* window,
                                                      IDialogBuilderCallback* callback);

} // namespace glyphor::skin::detail
