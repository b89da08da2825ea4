// Shared by the fuzz targets: one library instance with the fuzz plug-in, made at first use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/instance.h"

namespace fuzz {

struct Target {
    qctest::Instance lib;
    void (*script)(const void*, size_t);
    int (*openDevices)();
    void* module;
    Target() : lib(layout()) {
        module = qctest::loadModule(lib.pluginFolder() / "fuzz.so");
        script = reinterpret_cast<void (*)(const void*, size_t)>(qctest::moduleSymbol(module, "fuzzScript"));
        openDevices = reinterpret_cast<int (*)()>(qctest::moduleSymbol(module, "fuzzOpenDevices"));
        if (!script || !openDevices) std::abort();
    }
    static qctest::Layout layout() {
        qctest::Layout l;
        l.plugins = {{"fuzz", "fuzz_plugin"}};
        l.library = "QuorlynCapFuzz";   // the build of the library with coverage feedback
        return l;
    }
};

inline Target& target() {
    static Target* t = new Target();   // lives for the process: the fuzzer never returns
    return *t;
}

// Reads the input front to back; zeros once it runs out.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    T take() {
        T value{};
        size_t n = sizeof value < size_ - pos_ ? sizeof value : size_ - pos_;
        std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }
    size_t left() const { return size_ - pos_; }
    const uint8_t* rest() const { return data_ + pos_; }
    void skip(size_t n) { pos_ += n < left() ? n : left(); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

}   // namespace fuzz
