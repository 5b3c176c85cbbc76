#pragma once

#include <QString>
#include <cstddef>
#include <string>
#include <string_view>

namespace glyphor::skin {

// The UTF-16 string the window classes trade in. Lengths and positions count UTF-16 code units,
// the same units the text boxes' limits use.
class CDuiString {
public:
    CDuiString() = default;
    CDuiString(const char16_t* text)
        : text_(text == nullptr ? u"" : text) {}
    CDuiString(std::u16string text)
        : text_(std::move(text)) {}
    CDuiString(std::u16string_view text)
        : text_(text) {}
    // Qt hands text around as UTF-16 too, so this copies code units unchanged.
    explicit CDuiString(const QString& text);
    // From UTF-8, for texts read from files and the skin.
    static CDuiString FromUtf8(std::string_view utf8);

    const char16_t* GetData() const { return text_.c_str(); }
    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }

    // The first count code units (all of them when count is larger).
    CDuiString Left(int count) const;
    // printf-style; the format and any %s arguments are UTF-8. Replaces the content and returns
    // the new length.
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CDuiString& operator+=(const CDuiString& other) {
        text_ += other.text_;
        return *this;
    }
    CDuiString& operator+=(const char16_t* other) {
        text_ += other;
        return *this;
    }
    friend CDuiString operator+(CDuiString left, const CDuiString& right) {
        left += right;
        return left;
    }
    friend bool operator==(const CDuiString& a, const CDuiString& b) = default;

    // Compares ignoring ASCII case, as class and attribute names in the skin are compared.
    bool EqualsNoCase(std::u16string_view other) const;

    const std::u16string& str() const { return text_; }
    QString toQString() const;
    std::string toUtf8() const;

private:
    std::u16string text_;
};

} // namespace glyphor::skin
