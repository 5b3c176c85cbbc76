#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

// The business card: eight fields composed into a vCard 3.0 record that a phone's camera adds to
// its address book.
namespace glyphor::ui {

struct CardField {
    std::u16string_view control;  // the skin's edit control
    int maxChars;                 // what the edit accepts
    std::u16string_view property; // the record's property, up to its colon
};

// In record order.
inline constexpr std::array<CardField, 8> kCardFields = {{
    {u"editName", 20, u"N:"},
    {u"editOrg", 30, u"ORG:"},
    {u"editTitle", 20, u"TITLE:"},
    {u"editTelHome", 20, u"TEL;HOME:"},
    {u"editTelWork", 20, u"TEL;WORK:"},
    {u"editTelFax", 20, u"TEL;FAX:"},
    {u"editAdr", 40, u"ADR:"},
    {u"editEmail", 40, u"EMAIL:"},
}};

// Every line of the record ends with CR LF, as vCard requires.
inline constexpr std::u16string_view kCardHeader = u"BEGIN:VCARD\r\nVERSION:3.0\r\n";
inline constexpr std::u16string_view kCardEnd = u"END:VCARD\r\n";

// The record of the filled fields (texts in kCardFields order): one line per filled field, and
// the formatted name (FN, which vCard 3.0 requires; empty without a name) after the name's place.
// Each value keeps the characters the user typed, escaped as vCard 3.0 wants ("\" "," ";" get a
// backslash), so a phone reads them back as typed; a line break (CR LF, CR or LF; every field is
// a single line) becomes a space, so pasted text can never start a property of its own.
std::u16string ComposeCard(std::span<const std::u16string, kCardFields.size()> texts);

// The record of a card with no field filled.
std::u16string EmptyCard();

} // namespace glyphor::ui
