// Native methods of com.vessmar.quorlyncap.Natives for readers plugged in and out: a device's key,
// the index of a key, and a wait for the next change of the device list, which Java threads make
// (the library's callback only counts the change and wakes them, so no Java runs on its thread).
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "QuorlynCap.h"
#include "platform/platform.h"

namespace {

std::atomic<int64_t> listChanges{0};
std::atomic<qc::platform::Event*> listWoken{nullptr};
std::atomic<bool> listLinked{false};

void onListChanged(uintptr_t) {
    listChanges.fetch_add(1);
    qc::platform::eventSet(listWoken.load());
}

// The event and the link, made at the first wait and kept for the library's load.
qc::platform::Event* listEvent() {
    if (!listWoken.load()) {
        qc::platform::Event* made = qc::platform::eventCreate();
        qc::platform::Event* expected = nullptr;
        if (!listWoken.compare_exchange_strong(expected, made)) qc::platform::eventClose(made);
    }
    if (!listLinked.exchange(true)) sensorLinkDeviceListCallback(onListChanged, 0);
    return listWoken.load();
}

}   // namespace

extern "C" {

// sensorGetDeviceKey: the key, or null when the device has none.
JNIEXPORT jstring JNICALL Java_com_vessmar_quorlyncap_Natives_deviceKey(JNIEnv* env, jclass, jint index) {
    char key[SENSOR_DEVICE_KEY_SIZE];
    if (sensorGetDeviceKey(index, key, sizeof key) != 0) return nullptr;
    return env->NewStringUTF(key);
}

// sensorFindDevice of key's UTF-8 bytes (without terminator).
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_findDevice(JNIEnv* env, jclass, jbyteArray key) {
    if (!key) return SENSOR_ERR_INVALID_PARAM;
    const jsize length = env->GetArrayLength(key);
    if (length >= SENSOR_DEVICE_KEY_SIZE) return SENSOR_ERR_FAILED;
    char text[SENSOR_DEVICE_KEY_SIZE] = {};
    env->GetByteArrayRegion(key, 0, length, reinterpret_cast<jbyte*>(text));
    return sensorFindDevice(text);
}

// Waits up to millis for the count of list changes to differ from seen; returns the count.
JNIEXPORT jlong JNICALL Java_com_vessmar_quorlyncap_Natives_awaitListChange(JNIEnv*, jclass, jlong seen, jint millis) {
    qc::platform::Event* event = listEvent();
    const uint64_t deadline = qc::platform::monotonicMs() + static_cast<uint64_t>(millis < 0 ? 0 : millis);
    for (;;) {
        // Reset before the count is read: a change after it sets the event again.
        qc::platform::eventReset(event);
        const int64_t now = listChanges.load();
        if (now != seen) return now;
        const uint64_t at = qc::platform::monotonicMs();
        if (at >= deadline) return now;
        if (!event) {
            qc::platform::pollUntil(deadline, 20);
            continue;
        }
        qc::platform::eventWait(event, static_cast<uint32_t>(deadline - at));
    }
}

}   // extern "C"
