// The version export: the version this library was built with, from the
// public header (the one place the version is defined).
#include "api/rtkhost.h"

extern "C" {

RTKHOST_API const char* rtk_version(void) {
    return RTKHOST_VERSION;
}

}  // extern "C"
