#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

// The business card: eight fields composed into a vCard 3.0 record that a phone's camera adds to
// its address book.
namespace glyphor::ui {

struct CardField {
    std::u16string_view control; // the skin's edit control
    int maxChars;                // what the edit accepts
    std::u16string_view prefix;  // starts the field's line in the record
};

// In record order.
inline constexpr std::array<CardField, 8> kCardFields = {{
    {u"editName", 20, u"\nN:"},
    {u"editOrg", 30, u"\nORG:"},
    {u"editTitle", 20, u"\nTITLE:"},
    {u"editTelHome", 20, u"\nTEL;HOME:"},
    {u"editTelWork", 20, u"\nTEL;WORK:"},
    {u"editTelFax", 20, u"\nTEL;FAX:"},
    {u"editAdr", 40, u"\nADR:"},
    {u"editEmail", 40, u"\nEMAIL:"},
}};

inline constexpr std::u16string_view kCardHeader = u"BEGIN:VCARD\nVERSION:3.0";
inline constexpr std::u16string_view kCardEnd = u"\nEND:VCARD";

// The record of the filled fields (texts in kCardFields order), each copied as typed: phones
// read what the user sees, so nothing is trimmed, escaped or folded. Lines end with LF only.
std::u16string ComposeCard(std::span<const std::u16string, kCardFields.size()> texts);

// The record of a card with no field filled.
std::u16string EmptyCard();

} // namespace glyphor::ui
