/* The C side of the Python package's tests: opens device N in a fresh library, sets parameters,
 * takes the first K images with sensorCapture and writes them, raw and one after the other, to
 * a file. Usage: capture_raw N K OUT [CODE=VALUE ...]. Exit 0 when all K were taken. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "QuorlynCap.h"

static unsigned char image[SENSOR_IMAGE_BUFFER_SIZE];

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: capture_raw N K OUT [CODE=VALUE ...]\n");
        return 2;
    }
    int index = atoi(argv[1]), count = atoi(argv[2]);
    if (sensorInit() != 0) return 1;
    sensorGetCount();
    void* handle = sensorOpen(index);
    if (!handle) return 1;
    for (int i = 4; i < argc; ++i) {
        long code = 0, value = 0;
        if (sscanf(argv[i], "%li=%li", &code, &value) != 2) return 2;
        if (sensorSetParameter(handle, (int32_t)code, (int32_t)value) < 0) return 1;
    }
    FILE* out = fopen(argv[3], "wb");
    if (!out) return 1;
    const struct timespec pause = {0, 1000000};
    int taken = 0;
    for (long polls = 0; taken < count && polls < 30000; ++polls) {
        int32_t n = sensorCapture(handle, image, sizeof image);
        if (n >= 0) {
            fwrite(image, 1, (size_t)n, out);
            ++taken;
        } else if (n != SENSOR_ERR_NO_IMAGE) {
            break;
        } else {
            nanosleep(&pause, NULL);
        }
    }
    fclose(out);
    sensorClose(handle);
    sensorFree();
    return taken == count ? 0 : 1;
}
