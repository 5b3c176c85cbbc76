/*
 * Builds vCard text from a fixed list of field texts. Each non-empty field is written as its
 * property, its escaped value and CR LF, between the header and the end. Right after the first
 * field an FN line repeats that field's text, even when it is empty. When every field is empty,
 * only the header and the end are written.
 */
#include "glyphor/ui/card.h"

namespace glyphor::ui {
namespace {

// A text value as vCard 3.0 writes it.
std::u16string escapeValue(std::u16string_view text) {
    std::u16string value;
    value.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        switch (c) {
        case u'\r':
            if (i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i; // CR LF is one line break
            }
            // A lone CR, a lone LF and a CR LF pair each become one space, so "a\r\nb" becomes "a
            // b".
            [[fallthrough]];
        case u'\n':
            value += u' ';
            break;
        case u'\\':
        case u',':
        case u';':
            // Separators are escaped with a backslash, so "a,b" is written as "a\,b".
            value += u'\\';
            value += c;
            break;
        default:
            value += c;
            break;
        }
    }
    return value;
}

} // namespace

std::u16string ComposeCard(std::span<const std::u16string, kCardFields.size()> texts) {
    bool any = false;
    for (const std::u16string& text : texts) {
        any = any || !text.empty();
    }
    if (!any) {
        return EmptyCard();
    }
    std::u16string card(kCardHeader);
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        if (!texts[i].empty()) {
            card += kCardFields[i].property;
            card += escapeValue(texts[i]);
            card += u"\r\n";
        }
        if (i == 0) {
            card += u"FN:";
            card += escapeValue(texts[0]);
            card += u"\r\n";
        }
    }
    card += kCardEnd;
    return card;
}

std::u16string EmptyCard() {
    std::u16string card(kCardHeader);
    card += kCardEnd;
    return card;
}

} // namespace glyphor::ui
