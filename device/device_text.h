// Text a device chooses for itself -- its serial number, a product string,
// anything a report carries -- shown through one rule wherever this program
// shows it: a terminal, a pipe, JSON, the ledger and its CSV, the windows.
// The backends apply it where they read such text, once; everything above
// them passes the result on as it is.
//
// What it does: every character that is drawn and takes one or two columns
// stays as it is, in UTF-8. The rest is written out in ASCII, so that it can
// neither act on a terminal (controls, escape sequences), nor reorder or hide
// what is around it (bidi overrides, zero-width and format characters), nor
// make two different texts look the same:
//   \xNN        a byte of no valid UTF-8, one each; a control below 0x80
//               (C0 and DEL); the backslash itself (\x5C)
//   \uNNNN      any other such character up to U+FFFF (a C1 control, a
//               zero-width space \u200B, a right-to-left override \u202E),
//               and half a UTF-16 surrogate pair left on its own
//   \UNNNNNNNN  such a character above U+FFFF
// Hex digits are upper case. Printable ASCII but the backslash is kept byte
// for byte, so an ordinary serial number reads as it always did.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolv {

// Bytes as a device (through the system) handed them over, meant as UTF-8.
std::string EscapeDeviceText(std::string_view bytes);
// UTF-16 code units, as Windows hands a device's strings over.
std::string EscapeDeviceText(std::u16string_view units);

namespace device_text {

// One character of UTF-8 text: its code point and length in bytes. A byte
// that begins no valid sequence (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate, past U+10FFFF) is a character of one
// byte that is not valid.
struct Utf8Character {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Character DecodeAt(std::string_view text, std::size_t at);

// The columns a terminal gives a code point: 0 for everything the rule
// escapes (controls and what is drawn as nothing), 2 for East Asian wide
// characters and emoji, 1 for the rest. Every character escaped text holds
// takes 1 or 2.
std::size_t Columns(char32_t code);

// The length of the escaped form (\xNN, \uNNNN, \UNNNNNNNN) that begins at
// `at`; 0 when none does. A cut through escaped text keeps each whole.
std::size_t EscapeLengthAt(std::string_view text, std::size_t at);

}  // namespace device_text
}  // namespace tolv
