// A client of libfprint's virtual_image driver: sends grey frames to its unix socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace feeder {

// A fingerprint-like frame of width x height (touch picks one of a finger's touches) with
// number stamped into its first four pixels, so that a received image tells which frame it was.
std::vector<uint8_t> fingerprint(int width, int height, uint32_t touch, uint32_t number);
// The number stamped at pixels: the first four pixels of a frame, or where they lie in an image.
uint32_t stamp(const uint8_t* pixels);

class Feeder {
public:
    Feeder() = default;
    ~Feeder();
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    // Connects to path, trying again until timeoutMs ran out (libfprint listens from the open).
    bool connect(const std::string& path, int timeoutMs = 10000);
    bool frame(int width, int height, const std::vector<uint8_t>& pixels);
    // The driver's commands: a negative width and its argument.
    bool command(int32_t code, int32_t argument);
    // Sends the header and only part of the frame, then disconnects.
    bool partial(int width, int height, const std::vector<uint8_t>& pixels, std::size_t bytes);
    void disconnect();

private:
    bool send(const void* data, std::size_t size);
    int fd_ = -1;
};

}   // namespace feeder
