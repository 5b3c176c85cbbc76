/*
 * Keeps CDuiString's text as UTF-16 code units and converts it to and from QString and UTF-8
 * through Qt.
 */
#include "glyphor/skin/dui_string.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace glyphor::skin {

// Copies the QString's UTF-16 units directly, so lengths count code units, not characters.
CDuiString::CDuiString(const QString& text)
    : text_(reinterpret_cast<const char16_t*>(text.utf16()),
            static_cast<std::size_t>(text.size())) {}

CDuiString CDuiString::FromUtf8(std::string_view utf8) {
    return CDuiString(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// A count of zero or below gives an empty string; a count past the end is clamped by substr.
CDuiString CDuiString::Left(int count) const {
    if (count <= 0) {
        return {};
    }
    return CDuiString(text_.substr(0, static_cast<std::size_t>(count)));
}

// Formats with printf rules in two passes: sizing on a copy of the va_list, then into a buffer one
// larger for the terminator. The bytes are read as UTF-8. A formatting error empties the string
// and returns 0.
int CDuiString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        text_.clear();
        return 0;
    }
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    *this = FromUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(needed)));
    return GetLength();
}

// Strings of different length never match. Only ASCII A-Z fold, so every other character must
// match exactly.
bool CDuiString::EqualsNoCase(std::u16string_view other) const {
    if (other.size() != text_.size()) {
        return false;
    }
    auto lower = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    for (std::size_t i = 0; i < other.size(); ++i) {
        if (lower(other[i]) != lower(text_[i])) {
            return false;
        }
    }
    return true;
}

QString CDuiString::toQString() const {
    return QString::fromUtf16(text_.data(), static_cast<qsizetype>(text_.size()));
}

std::string CDuiString::toUtf8() const {
    return toQString().toStdString();
}

} // namespace glyphor::skin
