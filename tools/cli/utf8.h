// Text from receivers and casters as the tool shows it: UTF-8 kept, invalid
// bytes and control characters made visible, columns measured by the width a
// terminal gives each character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtkcli {

// The next character of text at `at`: its code point and length in bytes.
// An invalid or cut sequence gives length 1 and valid = false.
struct Utf8Char {
    uint32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Char nextUtf8(std::string_view text, std::size_t at);

// Columns a terminal gives a code point: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide and full-width characters
// (and most emoji), 1 otherwise.
int charWidth(uint32_t codePoint);

// Text fit for a terminal line: valid UTF-8 kept, every byte that is not part
// of a valid sequence written as \xNN, control characters as '?'.
std::string visibleText(std::string_view text);
// Columns of valid UTF-8 text (as visibleText gives).
std::size_t displayWidth(std::string_view text);
// Cut to at most `width` columns on a character boundary, with "..." at the
// end when something was cut (width >= 3).
std::string cutToWidth(std::string_view text, std::size_t width);
// Text followed by spaces up to `width` columns.
std::string padToWidth(std::string_view text, std::size_t width);

}  // namespace rtkcli
