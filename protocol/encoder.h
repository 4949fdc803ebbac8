// The command encoder: a command name and the parameter model in, one
// DeviceFrame out. It reads the model and never changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/param_model.h"

namespace rtk {

// The number of command names the encoder knows.
inline constexpr std::size_t kCommandCount = 20;

// Encodes the named command from the model into out. Returns the frame length
// (N + 9), or -1 when the frame does not fit `capacity` (nothing is written
// then). A name that is not one of the twenty commands yields the bare frame
// whose code is the name's first two characters (padded with zero bytes when
// the name is shorter).
int32_t encodeCommand(const ParamModel& m, std::string_view name, uint8_t* out, std::size_t capacity);

}  // namespace rtk
