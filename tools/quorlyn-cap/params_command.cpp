// quorlyn-cap: params (a device's description of its parameters) and the look-up of a parameter
// by the short name its plug-in gives it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli.h"

namespace cli {

// Reads a device's parameter descriptions and uses them in two ways: runParams prints them as a
// table or JSON, and resolveSettings turns the names in a list of settings into codes before they
// are used. Both start with describeParameters, which returns the number of entries or the
// library's negative result. After a failure part of the way through, the vector keeps the entries
// read so far, so callers must look at the result and not at the size.
int32_t describeParameters(void* handle, std::vector<SensorParameterInfo>* parameters) {
    parameters->clear();
    SensorParameterInfo info{};
    // One call gives both the count and the entry at position 0, which the loop reuses instead of
    // asking again. With a count of 0 the loop does not run and info is not used.
    int32_t count = sensorGetParameterInfo(handle, 0, &info);
    if (count < 0) return count;
    // A device that is asked while it changes may answer a new count: the last one holds.
    for (int32_t position = 0; position < count; ++position) {
        const int32_t now = position == 0 ? count : sensorGetParameterInfo(handle, position, &info);
        if (now < 0) return now;
        // If the count falls from 3 to 1 while position 1 is read, 1 < 1 fails: that entry is
        // dropped and the loop ends with one. If the count grows, the loop runs on to the new end.
        if (position < now) parameters->push_back(info);
        count = now;
    }
    return static_cast<int32_t>(parameters->size());
}

// The result points into the vector and is valid only while the vector lives and is not changed.
// Of two entries with the same name the first is found.
const SensorParameterInfo* findParameter(const std::vector<SensorParameterInfo>& parameters, const std::string& name) {
    for (const SensorParameterInfo& p : parameters)
        if (name == p.name) return &p;
    return nullptr;
}

std::string parameterType(int32_t type) {
    switch (type) {
        case SENSOR_PARAM_TYPE_INTEGER: return "integer";
        case SENSOR_PARAM_TYPE_TEXT: return "text";
        case SENSOR_PARAM_TYPE_BYTES: return "bytes";
        // A type unknown here is still shown by its number, such as "type 7", instead of failing.
        default: return "type " + std::to_string(type);
    }
}

std::string codeText(int32_t code) {
    char text[16];
    // Code 26 becomes 0x001a; 70000 and -1 stay decimal. The longest int32_t, -2147483648, takes
    // 11 characters and fits.
    std::snprintf(text, sizeof text, code >= 0 && code <= 0xFFFF ? "0x%04x" : "%d", code);
    return text;
}

// The first character must be a lower-case letter, so a code such as 26 or 0x001a can never pass
// for a name, while touch-frames does.
bool isParameterName(const std::string& text) {
    if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Keeps messages to 40 bytes of the user's text: 37 and three dots.
std::string shortened(const std::string& text) { return text.size() <= 40 ? text : text.substr(0, 37) + "..."; }

int resolveSettings(void* handle, int32_t index, std::vector<Setting>* settings) {
    std::vector<SensorParameterInfo> parameters;
    const int32_t described = describeParameters(handle, &parameters);
    for (Setting& s : *settings) {
        const SensorParameterInfo* p = nullptr;
        if (!s.name.empty()) {
            if (described < 0) {
                std::fprintf(stderr,
                             "quorlyn-cap: %s: device %d's plug-in does not describe its parameters: give the code\n",
                             shortened(s.given).c_str(), static_cast<int>(index));
                return kExitUsage;
            }
            if (!(p = findParameter(parameters, s.name))) {
                std::fprintf(stderr, "quorlyn-cap: device %d has no parameter '%s' (see 'quorlyn-cap params -d %d')\n",
                             static_cast<int>(index), s.name.c_str(), static_cast<int>(index));
                return kExitUsage;
            }
            s.code = p->code;
        } else {
            for (const SensorParameterInfo& candidate : parameters)
                if (candidate.code == s.code) p = &candidate;
        }
        if (!p) continue;
        const bool integer = p->type == SENSOR_PARAM_TYPE_INTEGER;
        // (An integer may come as its 4 bytes through the Ex call; text never as an integer.)
        if (!integer && !s.text) {
            std::fprintf(stderr, "quorlyn-cap: %s: parameter %s \"%s\" is text or bytes: give it with --set-text\n",
                         shortened(s.given).c_str(), codeText(p->code).c_str(), p->name);
            return kExitUsage;
        }
        if (s.text && s.bytes.size() > static_cast<std::size_t>(p->maximum)) {
            std::fprintf(stderr,
                         "quorlyn-cap: %s: %zu bytes, above the %d bytes that parameter %s \"%s\" of device %d takes\n",
                         shortened(s.given).c_str(), s.bytes.size(), static_cast<int>(p->maximum),
                         codeText(p->code).c_str(), p->name, static_cast<int>(index));
            return kExitUsage;
        }
    }
    return 0;
}

namespace {

bool isInteger(const SensorParameterInfo& p) { return p.type == SENSOR_PARAM_TYPE_INTEGER; }

std::string rangeText(const SensorParameterInfo& p) {
    if (!isInteger(p)) return "up to " + std::to_string(p.maximum) + " bytes";
    if (p.minimum == p.maximum) return std::to_string(p.minimum);
    return std::to_string(p.minimum) + " to " +
           (p.maximum == INT32_MAX ? std::string("2^31-1") : std::to_string(p.maximum));
}

std::string defaultText(const SensorParameterInfo& p) {
    if (isInteger(p)) return std::to_string(p.defaultValue);
    // The dash keeps an empty default visible as a cell of the table; the JSON output keeps the
    // empty string.
    return p.defaultText[0] ? p.defaultText : "-";
}

nlohmann::ordered_json toJson(const SensorParameterInfo& p) {
    // ordered_json prints the keys in the order they are added here, which is the order the help
    // text gives.
    nlohmann::ordered_json item;
    item["code"] = p.code;
    item["name"] = p.name;
    item["type"] = parameterType(p.type);
    item["readOnly"] = (p.flags & SENSOR_PARAM_FLAG_READ_ONLY) != 0;
    // For text and bytes, maximum is a length, so it goes out under another key and minimum is
    // left out.
    if (isInteger(p)) {
        item["minimum"] = p.minimum;
        item["maximum"] = p.maximum;
        item["default"] = p.defaultValue;
    } else {
        item["maxLength"] = p.maximum;
        item["default"] = p.defaultText;
    }
    item["unit"] = p.unit;
    item["description"] = p.description;
    return item;
}

}   // namespace

std::string acceptedText(const SensorParameterInfo& p) {
    const std::string name = p.name;   // the library hands out its texts terminated
    if (p.flags & SENSOR_PARAM_FLAG_READ_ONLY) return name + " is read-only";
    if (!isInteger(p)) return name + " must be at most " + std::to_string(p.maximum) + " bytes";
    return name + " must be " + rangeText(p);
}

std::string acceptedText(void* handle, int32_t code) {
    std::vector<SensorParameterInfo> parameters;
    if (describeParameters(handle, &parameters) >= 0)
        for (const SensorParameterInfo& p : parameters)
            if (p.code == code) return acceptedText(p);
    return "";
}

int runParams(Args& args) {
    CLI::App app;
    setUpApp(
        app,
        "Opens device N (a number or a key) and prints the parameters its plug-in describes: code, short name, type\n"
        "(integer, text or bytes), whether it can be set, its range (a text's or bytes' most\n"
        "bytes), the value after an open, the unit and what it does. The short name stands for\n"
        "the code in 'param' and in 'capture --set' / '--set-text', e.g. --set touch-frames=1.\n"
        "--json prints one object: {\"device\": N, \"parameters\": [{\"code\", \"name\", \"type\",\n"
        "\"readOnly\", \"minimum\" and \"maximum\" (integers) or \"maxLength\" (text, bytes),\n"
        "\"default\", \"unit\", \"description\"}, ...]}.\n"
        "Exit codes: 0 done, 1 no device or its plug-in describes no parameters, 2 bad\n"
        "arguments.");
    std::string device = "0";
    bool json = false;
    app.add_option("-d,--device", device, "the device's number, 0 to 15, or its key (default 0)")->type_name("N");
    app.add_flag("--json", json, "one JSON object on stdout, for scripts");
    if (!args.parse(app)) return kExitOk;
    const int32_t index = deviceNumber(args, "device -d", device);
    Session open;
    if (int failed = open.open(index)) return failed;
    std::vector<SensorParameterInfo> parameters;
    const int32_t result = describeParameters(open.handle(), &parameters);
    if (result < 0) {
        if (result == SENSOR_ERR_FAILED)
            std::fprintf(stderr,
                         "quorlyn-cap: device %d's plug-in does not describe its parameters (its own documentation"
                         " lists its codes)\n",
                         static_cast<int>(index));
        else
            std::fprintf(stderr, "quorlyn-cap: sensorGetParameterInfo on device %d: result %s\n",
                         static_cast<int>(index), describeResult(result).c_str());
        return kExitFailed;
    }
    if (json) {
        nlohmann::ordered_json out;
        out["device"] = index;
        out["parameters"] = nlohmann::ordered_json::array();
        for (const SensorParameterInfo& p : parameters) out["parameters"].push_back(toJson(p));
        std::printf("%s\n", out.dump(2).c_str());
        return kExitOk;
    }
    std::printf("device %d: %zu parameter%s\n", static_cast<int>(index), parameters.size(),
                parameters.size() == 1 ? "" : "s");
    if (parameters.empty()) return kExitOk;
    struct Row {
        std::string cells[7];
    };
    std::vector<Row> rows{{{"code", "name", "type", "access", "range", "default", "unit"}}};
    for (const SensorParameterInfo& p : parameters)
        rows.push_back({{codeText(p.code), p.name, parameterType(p.type),
                         (p.flags & SENSOR_PARAM_FLAG_READ_ONLY) ? "read" : "read/set", rangeText(p), defaultText(p),
                         p.unit[0] ? p.unit : "-"}});
    std::size_t widths[7] = {};
    for (const Row& row : rows)
        for (int i = 0; i < 7; ++i) widths[i] = std::max(widths[i], row.cells[i].size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (int i = 0; i < 7; ++i)
            line += rows[r].cells[i] + std::string(widths[i] - rows[r].cells[i].size() + 2, ' ');
        line += r ? parameters[r - 1].description : "description";
        std::printf("%s\n", line.c_str());
    }
    return kExitOk;
}

}   // namespace cli
