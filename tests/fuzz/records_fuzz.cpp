// Finger image records from the input, through the record reader: nothing outside the record is
// read, a record it accepts holds exactly what it says, and writing its images again gives the
// same record back when its fields are the writer's own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/finger_record.h"

#define RECORD_CHECK(cond)                                                                      \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // Exactly the input's bytes, so that a read past them is a fault the sanitizer sees.
    std::vector<uint8_t> record(data, data + size);
    record.shrink_to_fit();
    const uint8_t* bytes = record.empty() ? reinterpret_cast<const uint8_t*>("") : record.data();
    std::vector<uint8_t> views;
    int32_t images = 1;
    SensorRecordInfo first{};
    for (int32_t position = 0; position < images; ++position) {
        SensorRecordInfo info{};
        info.version = SENSOR_RECORD_INFO_VERSION;
        std::vector<uint8_t> pixels(1u << 20);
        const int32_t result = records::decode(bytes, static_cast<int32_t>(record.size()), position, &info,
                                               pixels.data(), static_cast<int32_t>(pixels.size()));
        RECORD_CHECK(std::memchr(info.reason, 0, sizeof info.reason) != nullptr);
        if (result < 0) {
            RECORD_CHECK(position == 0 && (result == SENSOR_ERR_BAD_RECORD || result == SENSOR_ERR_BUFFER_TOO_SMALL));
            return 0;
        }
        RECORD_CHECK(result == info.width * info.height && info.width >= 1 && info.height >= 1);
        RECORD_CHECK(info.images >= 1 && info.images <= 255);
        if (position == 0) {
            first = info;
            images = info.images;
        } else if (info.width != first.width || info.height != first.height) {
            return 0;   // views of other sizes: not a record the writer makes
        }
        views.insert(views.end(), pixels.begin(), pixels.begin() + result);
    }
    // The writer's record of the same images and fields is this one when the record holds only
    // what the writer writes.
    SensorRecordInfo again = first;
    std::memset(again.reason, 0, sizeof again.reason);
    if (again.resolutionX < 1 || again.resolutionY < 1) return 0;
    const int32_t length = records::encode(&again, views.data(), nullptr, 0);
    RECORD_CHECK(length == static_cast<int32_t>(record.size()));
    std::vector<uint8_t> written(static_cast<std::size_t>(length));
    RECORD_CHECK(records::encode(&again, views.data(), written.data(), length) == length);
    SensorRecordInfo reread{};
    reread.version = SENSOR_RECORD_INFO_VERSION;
    RECORD_CHECK(records::decode(written.data(), length, 0, &reread, nullptr, 0) == first.width * first.height);
    RECORD_CHECK(reread.format == first.format && reread.resolutionX == first.resolutionX &&
                 reread.images == first.images);
    return 0;
}
