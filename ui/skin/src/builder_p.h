#pragma once

#include "glyphor/base/result.h"
#include "glyphor/skin/container.h"
#include "glyphor/skin/paint_manager.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace glyphor::skin::detail {

// Real skins nest a handful of levels and hold a few dozen controls; a skin beyond either bound
// is refused before any control is made (each control is a widget: 10,000 of them already take
// tens of megabytes).
constexpr int kMaxSkinDepth = 64;
constexpr int kMaxSkinControls = 10000;
// No screen shows more; the window, and the window with its layered margins, must fit.
constexpr int kMaxWindowSide = 16384;

// Reads a skin: the <Window> element's settings go to manager, and its child elements become
// the children of a root container that fills the window and that manager owns from then on
// (window may be null in tests: the widgets then have no window). Class names the library does
// not know go to callback (may be null). Fails, saying why and where, when the file cannot be
// read (anything but a regular file of at most 4 MiB), is not well-formed, has no <Window>,
// nests deeper than kMaxSkinDepth, holds more than kMaxSkinControls elements or asks for a window
// larger than kMaxWindowSide a side; any other bad element or attribute is logged and skipped.
[[nodiscard]] Result<CContainerUI*> buildSkin(const std::filesystem::path& file,
                                              CPaintManagerUI& manager, CWindowWnd* window,
                                              IDialogBuilderCallback* callback);
[[nodiscard]] Result<CContainerUI*> buildSkinFromText(std::string_view xml,
                                                      CPaintManagerUI& manager, CWindowWnd* window,
                                                      IDialogBuilderCallback* callback);

} // namespace glyphor::skin::detail
