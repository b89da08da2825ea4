// A bundled plug-in's parameter descriptions as a table: describe(position, info) for its
// Sensor::describe, which sensorGetParameterInfo calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "QuorlynSensorPlugin.h"

namespace plugin {

struct Parameter {
    int32_t code;
    const char* name;          // lower-case, digits and '-'
    int32_t type;              // SENSOR_PARAM_TYPE_*
    bool readOnly;
    int32_t minimum, maximum;  // integer: the range; text, bytes: 0 and the most bytes
    int32_t defaultValue;      // integer: the value after an open
    const char* unit;
    const char* defaultText;   // text: the default; else ""
    const char* description;   // one line, no final stop
};

// Fills info from table[position] and returns count; at or beyond count writes nothing.
inline int32_t describe(const Parameter* table, int32_t count, int32_t position, SensorParameterInfo* info) {
    if (position >= count) return count;
    const Parameter& p = table[position];
    info->code = p.code;
    info->type = p.type;
    info->flags = p.readOnly ? SENSOR_PARAM_FLAG_READ_ONLY : 0;
    info->minimum = p.minimum;
    info->maximum = p.maximum;
    info->defaultValue = p.defaultValue;
    std::snprintf(info->name, sizeof info->name, "%s", p.name);
    std::snprintf(info->unit, sizeof info->unit, "%s", p.unit);
    std::snprintf(info->defaultText, sizeof info->defaultText, "%s", p.defaultText);
    std::snprintf(info->description, sizeof info->description, "%s", p.description);
    return count;
}

template <std::size_t N>
int32_t describe(const Parameter (&table)[N], int32_t position, SensorParameterInfo* info) {
    return describe(table, static_cast<int32_t>(N), position, info);
}

}  // namespace plugin
