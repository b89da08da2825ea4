// The thread that owns GLib's default main context and runs it, and calls handed to it.
#include "main_loop.h"

#include <glib.h>

#include <chrono>

namespace lfp {

struct MainLoopThread::Call {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

int MainLoopThread::dispatch(void* data) {
    auto& call = *static_cast<std::shared_ptr<Call>*>(data);
    // Handed over under the call's own lock: what the caller wrote before is visible here, also
    // to tools that do not see GLib's locks.
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> guard(call->mutex);
        fn.swap(call->fn);
    }
    fn();
    std::lock_guard<std::mutex> guard(call->mutex);
    call->finished = true;
    call->done.notify_all();
    return G_SOURCE_REMOVE;
}

bool MainLoopThread::start(std::string* why) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (thread_.running()) return true;
    state_ = State::Starting;
    std::string failure;
    if (!thread_.start([this](const plugin::CaptureThread::Control& control) { body(control); }, &failure)) {
        state_ = State::Idle;
        *why = "cannot start the GLib thread: " + failure;
        return false;
    }
    // Acquiring never blocks, so the answer comes at once; the bound is for a stalled machine.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return state_ != State::Starting; });
    const State reached = state_;
    if (reached == State::Running) return true;
    *why = reached == State::Refused
               ? "another thread of the process owns GLib's default main context (does the host run a GLib main loop?)"
               : "the GLib thread did not start within 5 s";
    state_ = State::Idle;
    lock.unlock();
    // A refused thread has returned or is about to; a stalled one is left to end by itself.
    thread_.stop([] {}, std::chrono::milliseconds(reached == State::Refused ? 5000 : 0), std::chrono::milliseconds(50));
    return false;
}

void MainLoopThread::body(const plugin::CaptureThread::Control& control) {
    GMainContext* context = g_main_context_default();
    const bool owner = g_main_context_acquire(context);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = owner ? State::Running : State::Refused;
        changed_.notify_all();
    }
    if (!owner) return;
    while (!control.stopping()) g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
}

bool MainLoopThread::run(std::function<void()> fn, int timeoutMs) {
    if (onThread()) {
        fn();
        return true;
    }
    if (!running()) return false;
    auto call = std::make_shared<Call>();
    {
        std::lock_guard<std::mutex> guard(call->mutex);
        call->fn = std::move(fn);
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainLoopThread::dispatch, new std::shared_ptr<Call>(call),
                          [](void* data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    g_source_attach(source, g_main_context_default());   // wakes the context
    g_source_unref(source);
    std::unique_lock<std::mutex> lock(call->mutex);
    return call->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return call->finished; });
}

void MainLoopThread::stop(std::function<void()> finish, int timeoutMs) {
    if (!running()) return;
    run(std::move(finish), timeoutMs);
    // Woken until it has seen the stop.
    thread_.stop([] { g_main_context_wakeup(g_main_context_default()); }, std::chrono::milliseconds(timeoutMs),
                 std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::Idle;
}

}  // namespace lfp
