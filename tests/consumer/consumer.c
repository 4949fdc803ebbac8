/* A host built against rtkhost the way a downstream project builds it: the
 * installed header and library (find_package or pkg-config), or rtkhost's
 * sources added to the host's build (add_subdirectory). It checks that the
 * loaded library is the one of the header and that the library starts and
 * stops; it dials nothing.
 *
 * EXPECTED_VERSION, when defined, is the version the build system was told
 * (the CMake package version, the pkg-config module version). Written in the
 * common subset of C and C++ (consumer.cpp compiles it as C++). */
#include <stdio.h>
#include <string.h>

#include "rtkhost.h"

static int failures = 0;

static void check(int ok, const char* what, const char* detail) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s (%s)\n", what, detail);
        ++failures;
    }
}

int main(void) {
    const char* version = rtk_version();
    check(version != NULL, "rtk_version() returns a text", "NULL");
    if (version == NULL) return 1;
    check(strcmp(version, RTKHOST_VERSION) == 0, "the library's version is the header's RTKHOST_VERSION",
          version);
#ifdef EXPECTED_VERSION
    check(strcmp(RTKHOST_VERSION, EXPECTED_VERSION) == 0,
          "the header's RTKHOST_VERSION is the version the build system found", EXPECTED_VERSION);
#endif
    /* Twice: unInit() stops every library thread and init() starts again. */
    check(init() == 0, "init() returns 0", "first start");
    check(unInit() == 0, "unInit() returns 0", "first stop");
    check(init() == 0, "init() returns 0", "second start");
    check(unInit() == 0, "unInit() returns 0", "second stop");
    if (failures != 0) return 1;
    printf("rtkhost %s: started and stopped\n", version);
    return 0;
}
