/*
 * Decodes UTF-8 one character at a time and measures how many terminal columns text takes.
 * nextUtf8 is the only decoder: visibleText, displayWidth and cutToWidth each walk the text with
 * it and advance by the length it returns, which is at least 1, so every loop ends. Widths come
 * from charWidth, which looks a code point up in two sorted range tables by binary search; a
 * static_assert checks at compile time that the tables keep the order that search needs.
 */
#include "tools/cli/utf8.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace rtkcli {

namespace {

// An inclusive range of code points, first <= last.
struct Range {
    uint32_t first, last;
};

// Zero-width: combining marks, zero-width spaces and joiners, variation
// selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Two columns: East Asian wide and full-width characters, most emoji.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B}, {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2614, 0x2615},
    {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Each range must be non-empty and start after the previous one ends; inTable's binary search
// gives wrong answers otherwise.
template <std::size_t N>
constexpr bool sortedAndApart(const Range (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].first > table[i].last) return false;
        if (i > 0 && table[i - 1].last >= table[i].first) return false;
    }
    return true;
}
static_assert(sortedAndApart(kZeroWidth) && sortedAndApart(kWide), "ranges must be sorted and apart");

template <std::size_t N>
bool inTable(const Range (&table)[N], uint32_t c) {
    const Range* end = table + N;
    // upper_bound finds the first range starting above c, so the range before it is the only one
    // that can hold c: for 0x0301 that is the range 0x0300..0x036F.
    const Range* r = std::upper_bound(table, end, c, [](uint32_t v, const Range& x) { return v < x.first; });
    return r != table && c <= std::prev(r)->last;
}

}  // namespace

// text[at] is read unchecked, so at must be below text.size(). The default result, length 1 and
// not valid, lets callers step over a bad byte and resync on the next one.
Utf8Char nextUtf8(std::string_view text, std::size_t at) {
    Utf8Char r;
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t n;
    uint32_t cp;
    uint32_t min;
    // The lead byte gives the sequence length, its payload bits and the smallest code point that
    // length may encode.
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return r;  // a continuation byte or 0xF8..0xFF
    }
    // A sequence cut off by the end of the text is invalid, and so is one whose following bytes
    // are not all of the form 10xxxxxx.
    if (at + n > text.size()) return r;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) return r;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return r;
    return {cp, n, true};
}

int charWidth(uint32_t c) {
    // NUL takes no column; other control characters fall through to width 1.
    if (c == 0) return 0;
    if (inTable(kZeroWidth, c)) return 0;
    if (inTable(kWide, c)) return 2;
    return 1;
}

std::string visibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = nextUtf8(text, i);
        // Each stray byte is shown as four characters, e.g. 0xFF as \xFF, and decoding restarts at
        // the next byte.
        if (!ch.valid) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += buf;
        } else if (ch.codePoint < 0x20 || ch.codePoint == 0x7F ||
                   (ch.codePoint >= 0x80 && ch.codePoint < 0xA0)) {
            // C0 controls, DEL and C1 controls would move the cursor or change terminal state, so
            // each becomes a single '?'.
            out += '?';
        } else {
            out.append(text.substr(i, ch.length));
        }
        i += ch.length;
    }
    return out;
}

std::size_t displayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = nextUtf8(text, i);
        // An invalid byte counts as one column.
        width += ch.valid ? static_cast<std::size_t>(charWidth(ch.codePoint)) : 1;
        i += ch.length;
    }
    return width;
}

std::string cutToWidth(std::string_view text, std::size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    // room keeps three columns for the "..."; below width 3 there is no ellipsis and the text is
    // cut to width itself. "abcdef" at width 5 gives room 2 and "ab...".
    const std::size_t room = width >= 3 ? width - 3 : width;
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = nextUtf8(text, i);
        const std::size_t w = ch.valid ? static_cast<std::size_t>(charWidth(ch.codePoint)) : 1;
        // Stops at the first character that does not fit, so a wide character may leave the result
        // a column short; zero-width marks after the last fitting character still fit and stay
        // with it.
        if (used + w > room) break;
        out.append(text.substr(i, ch.length));
        used += w;
        i += ch.length;
    }
    if (width >= 3) out += "...";
    return out;
}

std::string padToWidth(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = displayWidth(text);
    // Text already at or over width is returned unchanged, never cut.
    if (w < width) out.append(width - w, ' ');
    return out;
}

}  // namespace rtkcli
