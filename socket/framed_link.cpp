// Framed TCP link (kind 4): not wired up yet; a step does nothing.
#include "socket/link_manager.h"

namespace rtk {

void LinkManager::stepFramed(LinkSlot&) {}

int32_t LinkManager::sendFramed(int32_t, uint32_t, const uint8_t*, std::size_t) { return -1; }

}  // namespace rtk
