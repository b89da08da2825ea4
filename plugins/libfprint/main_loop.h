// The plug-in's GLib thread: it runs a main context of its own (its thread-default, where
// libfprint's calls made on it complete), and calls handed to it. GLib's global default context,
// which a host's loop may run, is taken only for the span of withDefaultContext.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture_thread.h"

typedef struct _GMainContext GMainContext;

namespace lfp {

class MainLoopThread {
public:
    // Starts the thread; it iterates its own context until stop. False, with the reason in *why,
    // when the thread cannot start.
    bool start(std::string* why);
    // Runs finish on the thread (for what must be released there), then ends the thread. A thread
    // that does not end within timeoutMs is left to end by itself.
    void stop(std::function<void()> finish, int timeoutMs);
    bool running() const { return thread_.running(); }
    bool onThread() const { return thread_.onThread(); }
    // Runs fn on the thread and waits up to timeoutMs for it to return; false when it did not in
    // time (it may still run later, so fn must own what it uses). On the thread itself, fn runs now.
    bool run(std::function<void()> fn, int timeoutMs);
    // On the thread: runs fn with GLib's default context acquired and made the thread-default,
    // then gives it back. False, and fn not run, when another thread owns that context.
    static bool withDefaultContext(const std::function<void()>& fn);

private:
    struct Call;
    static int dispatch(void* data);
    void body(const plugin::CaptureThread::Control& control);

    plugin::CaptureThread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    enum class State { Idle, Starting, Running } state_ = State::Idle;
    GMainContext* context_ = nullptr;   // the thread's own, while it runs
};

}   // namespace lfp
