// The thread a bundled plug-in keeps for its readers: it runs one body until asked to stop, and the
// stop repeats an interrupt (the reader's cancel, a wake-up) until the body has left, within a bound.
//
// The stop waits for the body to return, not for the thread to end: on Windows a close can come
// from the library's release inside the loader's notification, where no thread can finish exiting.
// There the thread holds a reference to the plug-in's own file and ends through
// FreeLibraryAndExitThread, so that no code of the plug-in runs after the file may be unmapped.
// Once the body has returned, the stop gives the thread a moment to be gone (thread_end.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>

#include "thread_end.h"
#endif

namespace plugin {

class CaptureThread {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        bool left = false;   // the body has returned
    };

public:
    // What the body sees of its thread.
    class Control {
    public:
        explicit Control(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool stopping() const {
            std::lock_guard<std::mutex> guard(state_->mutex);
            return state_->stopping;
        }
        // Waits for the time given or the stop, whichever comes first; false on the stop.
        bool pause(std::chrono::milliseconds time) const {
            std::unique_lock<std::mutex> lock(state_->mutex);
            return !state_->changed.wait_for(lock, time, [&] { return state_->stopping; });
        }

    private:
        std::shared_ptr<State> state_;
    };
    using Body = std::function<void(const Control&)>;

    CaptureThread() = default;
    CaptureThread(const CaptureThread&) = delete;
    CaptureThread& operator=(const CaptureThread&) = delete;
    ~CaptureThread() {
        if (running()) stop([] {}, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }

    // Starts the body on a new thread; false, with the reason, when no thread can be made.
    bool start(Body body, std::string* why) {
        if (running()) return true;
        auto state = std::make_shared<State>();
#if defined(_WIN32)
        auto* launch = new Launch{state, std::move(body), nullptr};
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&CaptureThread::entry), &launch->module)) {
            delete launch;
            *why = "cannot hold the plug-in's file for its thread (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, &CaptureThread::entry, launch, 0, &id);
        if (!thread) {
            *why = "cannot start a thread (error " + std::to_string(GetLastError()) + ")";
            FreeLibrary(launch->module);
            delete launch;
            return false;
        }
        thread_ = thread;
        threadId_ = id;
#else
        try {
            thread_ = std::thread([state, body = std::move(body)] {
                body(Control(state));
                leave(*state);
            });
        } catch (const std::system_error& error) {
            *why = std::string("cannot start a thread: ") + error.what();
            return false;
        }
#endif
        state_ = std::move(state);
        return true;
    }

    bool running() const { return state_ != nullptr; }

    bool onThread() const {
#if defined(_WIN32)
        return running() && GetCurrentThreadId() == threadId_;
#else
        return running() && std::this_thread::get_id() == thread_.get_id();
#endif
    }

    // Asks the body to return: interrupt now and again every repeat until it has, for at most
    // bound. True when it returned in time; false when it is left to end by itself (what it uses
    // must then outlive it). Afterwards the thread may be started again.
    bool stop(const std::function<void()>& interrupt, std::chrono::milliseconds bound,
              std::chrono::milliseconds repeat) {
        if (!running()) return true;
        std::shared_ptr<State> state = std::move(state_);
        state_.reset();
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->stopping = true;
            state->changed.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool left = false;
        for (;;) {
            interrupt();
            std::unique_lock<std::mutex> lock(state->mutex);
            const auto now = std::chrono::steady_clock::now();
            const auto until = std::min(deadline, now + std::max(repeat, std::chrono::milliseconds(1)));
            left = state->changed.wait_until(lock, until, [&] { return state->left; });
            if (left || std::chrono::steady_clock::now() >= deadline) break;
        }
#if defined(_WIN32)
        HANDLE thread = thread_;
        thread_ = nullptr;
        if (left) awaitThreadEnd(thread);
        else CloseHandle(thread);
#else
        if (left) thread_.join();
        else thread_.detach();
#endif
        return left;
    }

private:
    static void leave(State& state) {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.left = true;
        state.changed.notify_all();
    }

#if defined(_WIN32)
    struct Launch {
        std::shared_ptr<State> state;
        Body body;
        HMODULE module;
    };
    static DWORD WINAPI entry(void* data) {
        auto* launch = static_cast<Launch*>(data);
        launch->body(Control(launch->state));
        launch->body = nullptr;   // what the body holds goes before the stop returns
        leave(*launch->state);
        HMODULE module = launch->module;
        delete launch;
        FreeLibraryAndExitThread(module, 0);
        return 0;
    }
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
#else
    std::thread thread_;
#endif
    std::shared_ptr<State> state_;
};

}   // namespace plugin
