// Native methods of the Java class com.vessmar.QuorlynCap: thin adapters over the exported functions.
#include <jni.h>

#include "QuorlynCap.h"
#include "core/library.h"

namespace {

// A handle travels in a Java long: sign-extended from 32 bits on 32-bit targets, whole on 64-bit.
jlong toJava(void* handle) {
    // The cast through int32_t makes the sign extension happen: handle 0x80001000 reaches Java as
    // 0xFFFFFFFF80001000, a negative long. Java code must therefore not take a negative value for
    // an error.
    if (sizeof(void*) == 4) return static_cast<jlong>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle)));
    return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

void* fromJava(jlong value) {
    // Only the low 32 bits count, so 0xFFFFFFFF80001000 and 0x0000000080001000 both give back the
    // pointer 0x80001000. Widening through the unsigned type keeps the upper bits clear.
    if (sizeof(void*) == 4) return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(value)));
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// Runs call(elements, length) over a byte array's elements, released in mode 0 on every path that
// obtained them. A null, unobtainable or empty array gives SENSOR_ERR_INVALID_PARAM.
template <typename Call>
jint withArray(JNIEnv* env, jbyteArray array, Call call) {
    if (!array) return SENSOR_ERR_INVALID_PARAM;
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (!elements) return SENSOR_ERR_INVALID_PARAM;
    jsize length = env->GetArrayLength(array);
    jint result = SENSOR_ERR_INVALID_PARAM;
    // An empty array skips the call but still reaches the release below, so result keeps its
    // initial error code.
    if (length > 0) result = call(reinterpret_cast<uint8_t*>(elements), static_cast<int32_t>(length));
    // The VM may have handed out a copy of the array. Mode 0 writes that copy back and frees it,
    // so without this step bytes stored by the call might never reach Java. It happens even when
    // the call reports an error.
    env->ReleaseByteArrayElements(array, elements, 0);
    return result;
}

}   // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorInit(JNIEnv*, jclass) { return sensorInit(); }

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorFree(JNIEnv*, jclass) { return sensorFree(); }

JNIEXPORT jlong JNICALL Java_com_vessmar_QuorlynCap_sensorOpen(JNIEnv*, jclass, jint index) {
    // A null handle arrives in Java as 0.
    return toJava(sensorOpen(index));
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorClose(JNIEnv*, jclass, jlong handle) {
    return sensorClose(fromJava(handle));
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorGetCount(JNIEnv*, jclass) { return sensorGetCount(); }

JNIEXPORT jstring JNICALL Java_com_vessmar_QuorlynCap_sensorGetVersion(JNIEnv* env, jclass) {
    return env->NewStringUTF(qc::kVersionText);
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorCapture(JNIEnv* env, jclass, jlong handle, jbyteArray buffer) {
    // Capturing by reference is sound because withArray runs the lambda before it returns and does
    // not keep it.
    return withArray(env, buffer,
                     [&](uint8_t* bytes, int32_t length) { return sensorCapture(fromJava(handle), bytes, length); });
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorGetParameter(JNIEnv*, jclass, jlong handle, jint code) {
    return sensorGetParameter(fromJava(handle), code);
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorSetParameter(JNIEnv*, jclass, jlong handle, jint code,
                                                                      jint value) {
    return sensorSetParameter(fromJava(handle), code, value);
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorGetParameterEx(JNIEnv* env, jclass, jlong handle, jint code,
                                                                        jbyteArray buffer) {
    return withArray(env, buffer, [&](uint8_t* bytes, int32_t length) {
        // Goes in holding the array's whole length and is passed by address, so the call can
        // replace it.
        int32_t written = length;
        int32_t result = sensorGetParameterEx(fromJava(handle), code, bytes, &written);
        // One jint carries both outcomes: with a 64-byte array, result 0 and written set to 10,
        // Java gets 10; a nonzero result is passed on and written is dropped.
        return result == 0 ? written : result;
    });
}

JNIEXPORT jint JNICALL Java_com_vessmar_QuorlynCap_sensorSetParameterEx(JNIEnv* env, jclass, jlong handle, jint code,
                                                                        jbyteArray buffer) {
    return withArray(env, buffer, [&](uint8_t* bytes, int32_t length) {
        // The length is always that of the whole array, so Java must pass one cut to the value's
        // exact size.
        return sensorSetParameterEx(fromJava(handle), code, bytes, length);
    });
}

}   // extern "C"
