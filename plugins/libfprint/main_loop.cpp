// The plug-in's GLib thread, on a main context of its own.
#include "main_loop.h"

#include <glib.h>

#include <chrono>

namespace lfp {

// Runs a GLib main context on its own thread and lets other threads have functions executed there.
// start waits until body has published the context; run wraps a function in a Call, attaches it as
// a source and waits; dispatch executes it and wakes the waiter. stop runs a last function and
// then wakes the loop until it ends. Waiter and source share the Call, so it survives a wait that
// timed out.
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
        // Taken out of the call so that the function runs without the lock, which the waiting
        // caller needs to check its time limit.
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
    // The bound is for a stalled machine.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return state_ != State::Starting; });
    if (state_ == State::Running) return true;
    *why = "the GLib thread did not start within 5 s";
    // Back to Idle, and the late thread is told to stop without a waiting period for it to finish.
    state_ = State::Idle;
    lock.unlock();
    thread_.stop([] {}, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
    return false;
}

void MainLoopThread::body(const plugin::CaptureThread::Control& control) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        context_ = context;
        state_ = State::Running;
        changed_.notify_all();
    }
    while (!control.stopping()) g_main_context_iteration(context, TRUE);
    // What is still attached is dropped with the context.
    g_main_context_pop_thread_default(context);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Cleared under the lock before the context is released, so run and stop cannot use a
        // freed context.
        context_ = nullptr;
    }
    g_main_context_unref(context);
}

bool MainLoopThread::run(std::function<void()> fn, int timeoutMs) {
    // Waiting here would block the one thread that could dispatch the call, so a nested call runs
    // directly.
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
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The thread may have ended since the test above; body clears the pointer under this same
        // lock.
        if (!context_) {
            g_source_unref(source);
            return false;
        }
        g_source_attach(source, context_);   // wakes the context
    }
    g_source_unref(source);
    std::unique_lock<std::mutex> lock(call->mutex);
    // False after a timeout does not withdraw the function: it may still run later.
    return call->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return call->finished; });
}

bool MainLoopThread::withDefaultContext(const std::function<void()>& fn) {
    GMainContext* global = g_main_context_default();
    // Fails at once, without waiting, when another thread owns the default context.
    if (!g_main_context_acquire(global)) return false;
    // Makes asynchronous work started in fn attach to the default context instead of the thread's
    // own.
    g_main_context_push_thread_default(global);
    fn();
    g_main_context_pop_thread_default(global);
    g_main_context_release(global);
    return true;
}

void MainLoopThread::stop(std::function<void()> finish, int timeoutMs) {
    if (!running()) return;
    run(std::move(finish), timeoutMs);
    // Woken until it has seen the stop.
    thread_.stop(
        [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            if (context_) g_main_context_wakeup(context_);
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::Idle;
}

}   // namespace lfp
