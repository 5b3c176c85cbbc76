#include "glyphor/ui/card.h"

namespace glyphor::ui {

std::u16string ComposeCard(std::span<const std::u16string, kCardFields.size()> texts) {
    std::u16string card(kCardHeader);
    for (std::size_t i = 0; i < kCardFields.size(); ++i) {
        if (!texts[i].empty()) {
            card += kCardFields[i].prefix;
            card += texts[i];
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
