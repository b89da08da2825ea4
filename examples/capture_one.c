/* QuorlynCap example: list the devices, open one, wait for images through the callback, write each
 * as a PGM file, close. Usage: capture_one [-d N] [--count K] [-o PREFIX]
 *
 * Build against an installed package (cmake --install build/linux --prefix <prefix>), with CMake:
 *   cmake -S examples -B build-examples -DCMAKE_PREFIX_PATH=<prefix> && cmake --build build-examples
 * (the imported target carries the library's path, so the program finds it when it runs), or with
 * pkg-config, naming the library's folder for run time (pkg-config gives no rpath):
 *   export PKG_CONFIG_PATH=<prefix>/lib/pkgconfig
 *   cc examples/capture_one.c $(pkg-config --cflags --libs QuorlynCap) -Wl,-rpath,<prefix>/lib -o capture_one
 * or leave out the rpath and run it with LD_LIBRARY_PATH=<prefix>/lib. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QuorlynCap.h"

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
#endif

static atomic_int images_seen;

/* Runs on the device's capture thread: only note the image, and let main take it. */
static void on_event(const CaptureEvent* event, uintptr_t context) {
    (void)context;
    if (event->type == CAPTURE_EVENT_IMAGE) atomic_fetch_add(&images_seen, 1);
}

static int32_t read_dimension(void* handle, int32_t code) {
    uint8_t value[64] = {0};
    int32_t length = sizeof value, result;
    if (sensorGetParameterEx(handle, code, value, &length) != 0) return -1;
    memcpy(&result, value, sizeof result);
    return result;
}

static int write_pgm(const char* path, const uint8_t* pixels, int32_t width, int32_t height) {
    FILE* file = fopen(path, "wb");
    if (!file) return -1;
    int ok = fprintf(file, "P5\n%d %d\n255\n", (int)width, (int)height) > 0 &&
             fwrite(pixels, 1, (size_t)width * (size_t)height, file) == (size_t)width * (size_t)height;
    return fclose(file) == 0 && ok ? 0 : -1;
}

int main(int argc, char** argv) {
    int device = 0, count = 1;
    const char* prefix = "capture";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-d") && i + 1 < argc) device = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--count") && i + 1 < argc) count = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-o") && i + 1 < argc) prefix = argv[++i];
        else {
            fprintf(stderr, "usage: %s [-d N] [--count K] [-o PREFIX]\n", argv[0]);
            return 2;
        }
    }

    if (sensorInit() != 0) {
        fprintf(stderr, "no sensor plug-in could be initialised\n");
        return 1;
    }
    DeviceListEntry list[SENSOR_MAX_DEVICES];
    int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, list);
    printf("%d devices\n", (int)sensorGetCount());
    for (int32_t i = 0; i < listed; ++i) printf("  %d: %s\n", (int)list[i].index, list[i].text);

    void* handle = sensorOpen(device);
    if (!handle) {
        fprintf(stderr, "cannot open device %d\n", device);
        sensorFree();
        return 1;
    }
    const int32_t width = read_dimension(handle, SENSOR_PARAM_IMAGE_WIDTH);
    const int32_t height = read_dimension(handle, SENSOR_PARAM_IMAGE_HEIGHT);
    CaptureCallback callback = {0};
    callback.onEvent = on_event;
    sensorCallbackLink(handle, &callback, 0);

    static uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
    int written = 0, status = 0;
    /* At most 30 s for each image. */
    for (int waited = 0; written < count && waited < 30000; waited += 50) {
        if (atomic_load(&images_seen) == 0) {
            sleep_ms(50);
            continue;
        }
        int32_t length = sensorCapture(handle, image, sizeof image);
        if (length == SENSOR_ERR_NO_IMAGE) {
            sleep_ms(50);
            continue;
        }
        if (length != width * height) {
            fprintf(stderr, "capture failed: %d\n", (int)length);
            status = 1;
            break;
        }
        char path[512];
        snprintf(path, sizeof path, "%s-%d.pgm", prefix, ++written);
        if (write_pgm(path, image, width, height) != 0) {
            fprintf(stderr, "cannot write %s\n", path);
            status = 1;
            break;
        }
        printf("wrote %s (%d x %d)\n", path, (int)width, (int)height);
        waited = 0;
    }
    if (status == 0 && written < count) {
        fprintf(stderr, "no image within 30 s\n");
        status = 1;
    }
    sensorPreClose(handle);
    sensorClose(handle);
    sensorFree();
    return status;
}
