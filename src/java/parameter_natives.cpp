// Native methods of com.vessmar.quorlyncap.Natives for Device.parameters() (one parameter
// description as its 320 little-endian bytes) and for the names of the result codes.
#include <jni.h>

#include <cstdint>

#include "QuorlynCap.h"

extern "C" {

// sensorGetParameterInfo; the record goes to record (320 bytes or more) when position is below
// the count returned.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_parameterInfo(JNIEnv* env, jclass, jlong handle,
                                                                         jint position, jbyteArray record) {
    if (!record || env->GetArrayLength(record) < static_cast<jsize>(sizeof(SensorParameterInfo)))
        return SENSOR_ERR_INVALID_PARAM;
    void* device = sizeof(void*) == 4 ? reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)))
                                      : reinterpret_cast<void*>(static_cast<intptr_t>(handle));
    SensorParameterInfo info{};
    const int32_t count = sensorGetParameterInfo(device, position, &info);
    if (count > position) env->SetByteArrayRegion(record, 0, sizeof info, reinterpret_cast<const jbyte*>(&info));
    return count;
}

// sensorResultName: the code's name ("SENSOR_ERR_INVALID_PARAM"), or "unknown result".
JNIEXPORT jstring JNICALL Java_com_vessmar_quorlyncap_Natives_resultName(JNIEnv* env, jclass, jint code) {
    return env->NewStringUTF(sensorResultName(code));
}

}   // extern "C"
