// A bundled plug-in's parameter descriptions as a table: describe(position, info) for its
// Sensor::describe, which sensorGetParameterInfo calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "QuorlynSensorPlugin.h"

namespace plugin {

struct Parameter {
    int32_t code;
    const char* name;   // lower-case, digits and '-'
    int32_t type;       // SENSOR_PARAM_TYPE_*
    bool readOnly;
    int32_t minimum, maximum;   // integer: the range; text, bytes: 0 and the most bytes
    int32_t defaultValue;       // integer: the value after an open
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

}   // namespace plugin

namespace plugin {

// A device's resolution as the three common codes give it (QuorlynCapTypes.h).
struct Resolution {
    int32_t x = 0, y = 0;                         // pixels per inch
    int32_t source = SENSOR_RESOLUTION_UNKNOWN;   // SENSOR_RESOLUTION_*
};

// The figure the field takes for a reader that gives none.
constexpr Resolution kAssumedResolution{500, 500, SENSOR_RESOLUTION_ASSUMED};

// A resolution from a reader or a file: its own where it gives both figures, else the assumed one.
inline Resolution resolutionOf(int32_t x, int32_t y) {
    return x > 0 && y > 0 ? Resolution{x, y, SENSOR_RESOLUTION_OWN} : kAssumedResolution;
}

// Answers the three codes from r; false for any other code.
inline bool readResolution(const Resolution& r, int32_t code, int32_t* value) {
    switch (code) {
        case SENSOR_PARAM_RESOLUTION_X: *value = r.x; return true;
        case SENSOR_PARAM_RESOLUTION_Y: *value = r.y; return true;
        case SENSOR_PARAM_RESOLUTION_SOURCE: *value = r.source; return true;
        default: return false;
    }
}

// The three rows of a parameter table for r; where describes where the figures come from.
inline void resolutionRows(const Resolution& r, const char* where, Parameter rows[3]) {
    rows[0] = {
        SENSOR_PARAM_RESOLUTION_X, "resolution-x", SENSOR_PARAM_TYPE_INTEGER, true, r.x, r.x, r.x, "ppi", "", where};
    rows[1] = {
        SENSOR_PARAM_RESOLUTION_Y, "resolution-y", SENSOR_PARAM_TYPE_INTEGER, true, r.y, r.y, r.y, "ppi", "", where};
    rows[2] = {SENSOR_PARAM_RESOLUTION_SOURCE,
               "resolution-source",
               SENSOR_PARAM_TYPE_INTEGER,
               true,
               r.source,
               r.source,
               r.source,
               "",
               "",
               "1: the figures are the reader's or the file's own, 2: 500 ppi assumed, 0: unknown"};
}

}   // namespace plugin
