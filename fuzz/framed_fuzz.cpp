// libFuzzer entry point: see runFramed in link_targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/link_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return rtkfuzz::runFramed(data, size);
}
