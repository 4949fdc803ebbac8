// libFuzzer entry point: see runSourceTable in link_targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/link_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return rtkfuzz::runSourceTable(data, size);
}
