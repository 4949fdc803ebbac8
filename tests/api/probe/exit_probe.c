/* A C host that leaves without calling unInit while the library is busy
 * connecting: the process must end promptly and cleanly. Also keeps the public
 * header honest as plain C. Usage: exit_probe PORT */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdio.h>
#include <stdlib.h>

#include "rtkhost.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
static void pause300ms(void) {
    Sleep(300);
}
#else
#include <time.h>
static void pause300ms(void) {
    struct timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, NULL);
}
#endif

static void onConnect(const char* message, int32_t code) {
    printf("connect: %s %d\n", message, (int)code);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setConnectCallBack(onConnect);
    if (init() != 0) return 1;
    setDeviceAddress("127.0.0.1", (uint16_t)atoi(argv[1]));
    connectDevice();
    pause300ms();
    return 0;
}
