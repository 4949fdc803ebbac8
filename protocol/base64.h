// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding, no line
// breaks), as the data-link command and reply carry "user:password".
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtk {

// Writes the text and a terminating zero; returns the text length, or -1 when
// `capacity` cannot hold text and terminator (nothing written).
int32_t base64Encode(const uint8_t* in, std::size_t length, char* out, std::size_t capacity);

// Decodes groups of four characters, skipping bytes outside the alphabet that
// are not '=' (white space, bytes of 128 and above). A group ending in "=="
// gives one byte, one ending in "=" two. Returns the number of bytes written,
// or -1 when a group has '=' first or second, or third but not fourth, when
// characters are left that do not fill a group, or when the output would
// exceed `capacity`; then nothing is written. The output is not terminated.
int32_t base64Decode(const char* in, std::size_t length, uint8_t* out, std::size_t capacity);

// What decodes: the groups before the first malformed group (or before the
// characters left over), written to `out` as far as `capacity` allows. Returns
// the number of bytes written; a text that does not decode as a whole still
// gives its good beginning.
std::size_t base64DecodePrefix(const char* in, std::size_t length, uint8_t* out, std::size_t capacity);

}  // namespace rtk
