// Reply codes the decoder recognises, shared with the stream scanner (which
// waits for a whole frame only when its code is one of them).
#pragma once

#include <cstdint>

namespace rtk {

// True when "$$" c1 c2 opens a reply that decodeReply() knows.
bool isReplyCode(uint8_t c1, uint8_t c2);

}  // namespace rtk
