/*
 * Declares the attribute-parsing and logging helpers shared by the control sources, plus a
 * case-insensitive compare built on CDuiString.
 */
#pragma once

#include "glyphor/skin/control.h"

#include <charconv>
#include <string>
#include <string_view>

namespace glyphor::skin::detail {

// Only ASCII letters fold, through CDuiString::EqualsNoCase.
inline bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    return CDuiString(a).EqualsNoCase(b);
}

// Decimal integer, optional leading '-', nothing else.
bool parseInt(std::u16string_view text, int& value);
bool parseBool(std::u16string_view text, bool& value);
// "l,t,r,b" as margins.
bool parseMargins(std::u16string_view text, int& l, int& t, int& r, int& b);
void logBadAttribute(const CControlUI& control, std::u16string_view name,
                     std::u16string_view value);

} // namespace glyphor::skin::detail
