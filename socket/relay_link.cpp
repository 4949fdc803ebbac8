// UDP relay link (kind 3): not wired up yet; a step does nothing.
#include "socket/link_manager.h"

namespace rtk {

void LinkManager::stepRelay(LinkSlot&) {}

}  // namespace rtk
