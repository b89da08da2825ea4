// What the isolated plug-ins' proxy and their host program share: the messages of their private
// channel and the layout of the memory through which a host hands over its images.
#pragma once

#include <atomic>
#include <cstdint>

#include "QuorlynSensorPlugin.h"

namespace isolation {

// Requests of the proxy, each answered by one kReply with the same id; kImage comes from the host
// unasked. A request's integers are a[0..2] (device slot, code, value, local index, as the op
// says); a reply's result is a[0], a further integer a[1].
enum Op : int32_t {
    kHello = 1,        // payload: the plug-in file's path (UTF-8); a[0] 0 or an error, payload the name or why not
    kInit,             // sensorInit
    kFree,             // sensorFree
    kCount,            // sensorGetCount
    kOpen,             // a[0] local index; result: the device's slot, or below 0
    kClose,            // a[0] slot
    kGetParameter,     // a[0] slot, a[1] code
    kSetParameter,     // a[0] slot, a[1] code, a[2] value
    kGetParameterEx,   // a[0] slot, a[1] code, a[2] capacity; reply a[1] the length, payload the bytes
    kSetParameterEx,   // a[0] slot, a[1] code, payload the bytes
    kDescribe,         // a[0] slot, a[1] position; payload the SensorParameterInfo
    kDevInfo,          // a[0] local index; payload the bytes the plug-in wrote
    kDevList,          // payload the entries
    kReply = 100,
    kImage = 101,   // a[0] slot: a new image stands in the slot
};

constexpr uint32_t kMagic = 0x31534951u;      // "QIS1"
constexpr uint32_t kMaxPayload = 64 * 1024;   // of one message; more is a broken peer
constexpr int32_t kSlots = 16;                // devices one host can hold open
constexpr int32_t kDevInfoBytes = 4096;       // the largest information record passed on
constexpr std::size_t kCallNameSize = 32;

struct Header {
    uint32_t magic;
    int32_t op;
    uint32_t id;
    int32_t a[3];
    uint32_t length;   // payload bytes that follow
};

// One device's latest image, published with a sequence count: odd while the host writes it.
struct Slot {
    std::atomic<uint32_t> sequence;
    std::atomic<int32_t> length;
    std::atomic<int32_t> capturing;   // 1 while the plug-in's sensorCapture runs for it
    uint8_t image[SENSOR_IMAGE_BUFFER_SIZE];
};

// The memory one host shares with its proxy (zeroed when made). The host writes what it was doing
// before each call into its plug-in, so that the proxy can name the call that took it down.
struct Shared {
    char call[kCallNameSize];        // the request being served ("" between requests)
    std::atomic<int32_t> crashed;    // 1 once a crash record stands below
    int32_t crashCode;               // the signal (POSIX) or exception code (Windows)
    char crashCall[kCallNameSize];   // the entry point the crashing thread was in
    Slot slots[kSlots];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the sequence is shared between processes");

}   // namespace isolation
