// The record writer and reader as exported functions, over the one codec in finger_record.h.
#include "QuorlynCap.h"
#include "records/finger_record.h"

extern "C" {

QCAP_API int32_t QCAP_CALL sensorEncodeRecord(const SensorRecordInfo* info, const uint8_t* pixels, uint8_t* buffer,
                                              int32_t size) {
    return records::encode(info, pixels, buffer, size);
}

QCAP_API int32_t QCAP_CALL sensorDecodeRecord(const uint8_t* record, int32_t length, int32_t position,
                                              SensorRecordInfo* info, uint8_t* pixels, int32_t size) {
    return records::decode(record, length, position, info, pixels, size);
}
}
