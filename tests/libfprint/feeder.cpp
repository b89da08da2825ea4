// A client of libfprint's virtual_image driver: sends grey frames to its unix socket.
#include "feeder.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "synth.h"

namespace feeder {

std::vector<uint8_t> fingerprint(int width, int height, uint32_t touch, uint32_t number) {
    // The finger is made once per size: it is the slow part.
    static thread_local sim::Finger finger;
    // The cached finger serves any frame that fits inside it: after 400x300, a 160x120 frame
    // reuses it, while 5000x5000 makes a new one. Each thread keeps its own, so no lock is needed.
    if (finger.ridges.empty() || finger.width < width || finger.height < height)
        finger = sim::makeFinger(7, width, height);
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height);
    sim::renderTouch(finger, touch, pixels.data(), width, height);
    // Overwrites four pixels, so width * height must be at least 4.
    std::memcpy(pixels.data(), &number, sizeof number);
    return pixels;
}

uint32_t stamp(const uint8_t* pixels) {
    uint32_t number;
    // Copied bytewise because pixels may point into the middle of an image, at an unaligned
    // address.
    std::memcpy(&number, pixels, sizeof number);
    return number;
}

Feeder::~Feeder() { disconnect(); }

bool Feeder::connect(const std::string& path, int timeoutMs) {
    disconnect();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating null needs the last byte.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        disconnect();
        // Checked after the attempt, so even a timeout of 0 tries once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));   // polling for a file: no event to wait on
    }
}

bool Feeder::send(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would
        // end the process. A stream socket may also take only part of the data, hence the loop.
        const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The pixel count isn't compared with the header, so pixels must hold width * height bytes.
bool Feeder::frame(int width, int height, const std::vector<uint8_t>& pixels) {
    const int32_t header[2] = {width, height};
    return fd_ >= 0 && send(header, sizeof header) && send(pixels.data(), pixels.size());
}

bool Feeder::command(int32_t code, int32_t argument) {
    const int32_t header[2] = {code, argument};
    return fd_ >= 0 && send(header, sizeof header);
}

// bytes must not exceed pixels.size().
bool Feeder::partial(int width, int height, const std::vector<uint8_t>& pixels, std::size_t bytes) {
    const int32_t header[2] = {width, height};
    const bool ok = fd_ >= 0 && send(header, sizeof header) && send(pixels.data(), bytes);
    disconnect();
    return ok;
}

void Feeder::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a repeated call harmless, such as the destructor's after partial.
    fd_ = -1;
}

}   // namespace feeder
