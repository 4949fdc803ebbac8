// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
#include "protocol/base64.h"

#include <array>

namespace rtk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative so they can never be mistaken for an alphabet value, which is always 0
// to 63.
constexpr int8_t kPad = -2;
constexpr int8_t kSkip = -1;

// Value of each input byte: 0..63 for the alphabet, kPad for '=', kSkip for
// everything else (whitespace, bytes of 128 and above, ...).
constexpr std::array<int8_t, 256> makeDecodeTable() {
    // The value-initialised table is overwritten with kSkip first, so any byte the next two steps
    // do not set is skipped.
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = kSkip;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    t[static_cast<uint8_t>('=')] = kPad;
    return t;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

// Walks the input group by group. For each complete group calls
// sink(bytes[3], count). Returns false, at once, for a malformed group, or at
// the end for leftover characters.
template <class Sink>
bool forEachGroup(const char* in, std::size_t length, Sink&& sink) {
    int8_t group[4];
    int filled = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int8_t v = kDecode[static_cast<uint8_t>(in[i])];
        if (v == kSkip) continue;
        // Skipped bytes never reach the group, so a group may be spread over any amount of
        // whitespace.
        group[filled++] = v;
        if (filled < 4) continue;
        filled = 0;
        // A pad in the first or second place would leave fewer than 8 data bits, which is not even
        // one byte.
        if (group[0] == kPad || group[1] == kPad) return false;
        if (group[2] == kPad && group[3] != kPad) return false;
        // A pad in the third place gives one byte and a pad only in the fourth gives two, so
        // "QQ==" yields 1 and "QUI=" yields 2.
        const int count = group[2] == kPad ? 1 : (group[3] == kPad ? 2 : 3);
        // Four 6-bit values make 24 bits; "TWFu" is 19, 22, 5, 46, which is 0x4D616E, the bytes
        // "Man".
        uint32_t bits = static_cast<uint32_t>(group[0]) << 18 | static_cast<uint32_t>(group[1]) << 12;
        if (count >= 2) bits |= static_cast<uint32_t>(group[2]) << 6;
        if (count == 3) bits |= static_cast<uint32_t>(group[3]);
        const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits)};
        sink(bytes, count);
    }
    // One to three characters still waiting at the end cannot form a group, so the input is
    // refused.
    return filled == 0;
}

}  // namespace

int32_t base64Encode(const uint8_t* in, std::size_t length, char* out, std::size_t capacity) {
    // Every started triple becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    const std::size_t textLength = (length + 2) / 3 * 4;
    // The test uses >= because one more byte is needed for the terminator.
    if (out == nullptr || textLength >= capacity || textLength > INT32_MAX) return -1;
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t bits =
            static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out[o++] = kAlphabet[bits >> 18 & 0x3F];
        out[o++] = kAlphabet[bits >> 12 & 0x3F];
        out[o++] = kAlphabet[bits >> 6 & 0x3F];
        out[o++] = kAlphabet[bits & 0x3F];
    }
    if (const std::size_t rest = length - i; rest > 0) {
        uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
        if (rest == 2) bits |= static_cast<uint32_t>(in[i + 1]) << 8;
        out[o++] = kAlphabet[bits >> 18 & 0x3F];
        out[o++] = kAlphabet[bits >> 12 & 0x3F];
        // With one byte left, only 8 bits are set, so the third and fourth characters are both
        // '='.
        out[o++] = rest == 2 ? kAlphabet[bits >> 6 & 0x3F] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return static_cast<int32_t>(o);
}

int32_t base64Decode(const char* in, std::size_t length, uint8_t* out, std::size_t capacity) {
    if (in == nullptr) length = 0;
    // First pass validates and sizes, so a refused input leaves out untouched.
    std::size_t total = 0;
    if (!forEachGroup(in, length,
                      [&](const uint8_t*, int count) { total += static_cast<std::size_t>(count); }))
        return -1;
    // A null out is accepted only when there is nothing to write.
    if (total > capacity || total > INT32_MAX || (total > 0 && out == nullptr)) return -1;
    std::size_t o = 0;
    // The first pass already accepted this input, so this pass cannot fail and its result is not
    // checked.
    forEachGroup(in, length, [&](const uint8_t* bytes, int count) {
        for (int k = 0; k < count; ++k) out[o++] = bytes[k];
    });
    return static_cast<int32_t>(o);
}

std::size_t base64DecodePrefix(const char* in, std::size_t length, uint8_t* out, std::size_t capacity) {
    if (in == nullptr || out == nullptr) return 0;
    std::size_t o = 0;
    // The false result is ignored: bytes from groups before the failure are already written, and
    // capacity cuts off the rest.
    forEachGroup(in, length, [&](const uint8_t* bytes, int count) {
        for (int k = 0; k < count && o < capacity; ++k) out[o++] = bytes[k];
    });
    return o;
}

}  // namespace rtk
