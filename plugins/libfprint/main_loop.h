// The thread that owns GLib's default main context and runs it, and calls handed to it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture_thread.h"

namespace lfp {

class MainLoopThread {
public:
    // Starts the thread; it acquires the default main context and iterates it until stop. False,
    // with the reason in *why, when another thread owns the context or the thread cannot start.
    bool start(std::string* why);
    // Runs finish on the thread (for what must be released there), then ends the thread. A thread
    // that does not end within timeoutMs is left to end by itself.
    void stop(std::function<void()> finish, int timeoutMs);
    bool running() const { return thread_.running(); }
    bool onThread() const { return thread_.onThread(); }
    // Runs fn on the thread and waits up to timeoutMs for it to return; false when it did not in
    // time (it may still run later, so fn must own what it uses). On the thread itself, fn runs now.
    bool run(std::function<void()> fn, int timeoutMs);

private:
    struct Call;
    static int dispatch(void* data);
    void body(const plugin::CaptureThread::Control& control);

    plugin::CaptureThread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    enum class State { Idle, Starting, Running, Refused } state_ = State::Idle;
};

}  // namespace lfp
