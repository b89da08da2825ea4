// Native methods of com.vessmar.quorlyncap.Natives for FingerprintImage's records: the library's
// one record writer and reader (records/finger_record.h) over Java arrays.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorlynCap.h"
#include "records/finger_record.h"

namespace {

// The 224-byte record of a Java array, or false when it is null or short.
bool infoOf(JNIEnv* env, jbyteArray array, SensorRecordInfo* info) {
    if (!array || env->GetArrayLength(array) < static_cast<jsize>(sizeof *info)) return false;
    env->GetByteArrayRegion(array, 0, sizeof *info, reinterpret_cast<jbyte*>(info));
    return true;
}

std::vector<uint8_t> bytesOf(JNIEnv* env, jbyteArray array) {
    std::vector<uint8_t> bytes(array ? static_cast<std::size_t>(env->GetArrayLength(array)) : 0);
    if (!bytes.empty())
        env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    return bytes;
}

}   // namespace

extern "C" {

// sensorEncodeRecord: info (224 bytes), pixels (the views back to back) into record; with a
// null record, the length only.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_encodeRecord(JNIEnv* env, jclass, jbyteArray info,
                                                                        jbyteArray pixels, jbyteArray record) {
    SensorRecordInfo fields{};
    if (!infoOf(env, info, &fields) || !pixels) return SENSOR_ERR_INVALID_PARAM;
    const int64_t length = records::encodedLength(fields);
    const std::vector<uint8_t> source = bytesOf(env, pixels);
    const int64_t needed = static_cast<int64_t>(fields.width) * fields.height * fields.images;
    if (length < 0 || static_cast<int64_t>(source.size()) < needed) return SENSOR_ERR_INVALID_PARAM;
    if (!record) return static_cast<jint>(length);
    std::vector<uint8_t> out(static_cast<std::size_t>(length));
    const int32_t result = records::encode(&fields, source.data(), out.data(), static_cast<int32_t>(out.size()));
    if (result < 0) return result;
    if (env->GetArrayLength(record) < result) return SENSOR_ERR_BUFFER_TOO_SMALL;
    env->SetByteArrayRegion(record, 0, result, reinterpret_cast<const jbyte*>(out.data()));
    return result;
}

// sensorDecodeRecord: image position of record; info (224 bytes) is read and written back,
// pixels (null: none) gets the image.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_decodeRecord(JNIEnv* env, jclass, jbyteArray record,
                                                                        jint position, jbyteArray info,
                                                                        jbyteArray pixels) {
    SensorRecordInfo fields{};
    if (!record || !infoOf(env, info, &fields)) return SENSOR_ERR_INVALID_PARAM;
    const std::vector<uint8_t> bytes = bytesOf(env, record);
    std::vector<uint8_t> image(pixels ? static_cast<std::size_t>(env->GetArrayLength(pixels)) : 0);
    const int32_t result = records::decode(bytes.empty() ? reinterpret_cast<const uint8_t*>("") : bytes.data(),
                                           static_cast<int32_t>(bytes.size()), position, &fields,
                                           pixels ? image.data() : nullptr, static_cast<int32_t>(image.size()));
    env->SetByteArrayRegion(info, 0, sizeof fields, reinterpret_cast<const jbyte*>(&fields));
    if (result > 0 && pixels) env->SetByteArrayRegion(pixels, 0, result, reinterpret_cast<const jbyte*>(image.data()));
    return result;
}

}   // extern "C"
