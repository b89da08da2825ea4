// Stress: application threads call the whole API in random order over three plug-in copies with
// 16 devices while every device delivers images, in rounds that end at a quiescent point with a
// release. Checks: no crash or deadlock (watchdog), documented results only, every plug-in open
// closed once, every plug-in init freed, images handed out at most once and never torn, events
// BEGIN, IMAGE, END per image, and no thread left once the library is gone.
// With --stale, the threads also keep the handles of the two rounds before (all dead) and call
// every handle function on them, which must refuse each with -110 while live devices run, and
// some rounds end with sensorFree while the threads are still calling.
//
// With --patterns, it runs instead the patterns that once broke the library, each thread on a
// device of its own over a plug-in that notifies: status waits racing a pre-close (every waiter
// present returns), a reopen of an index while its last close runs (the new handle delivers
// images), and notifications that go on after the plug-in's detach with the contexts of closed
// devices (nothing freed is touched; the sanitizers watch).
//
//   stress [--seconds N] [--threads N] [--seed N] [--stale | --patterns]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress/process_stats.h"
#include "support/instance.h"

using qctest::Instance;

namespace {

using Clock = std::chrono::steady_clock;

// One fixture plug-in as the checks expect it. main feeds the same numbers to the fixtures, so a
// row changed here changes both sides together. base is the sum of the counts before it (alpha 0
// to 5, beta 6 to 10, gamma 11 to 15), and an image is width times height bytes: 128, 512 and 200.
struct PluginInfo {
    const char* name;
    int count;
    int width;
    int height;
    int base;   // its first global index
};
const PluginInfo kPlugins[] = {{"alpha", 6, 16, 8, 0}, {"beta", 5, 32, 16, 6}, {"gamma", 5, 20, 10, 11}};

// The limits 6 and 11 repeat the base column of kPlugins and must follow it when a count changes,
// as must the literal 16 used for the total. An index of 11 or more gives gamma, so a caller with
// a possibly invalid index has to test it against 16 first, as info() does.
int pluginOf(int index) { return index < 6 ? 0 : index < 11 ? 1 : 2; }
int imageLength(int index) {
    const PluginInfo& p = kPlugins[pluginOf(index)];
    return p.width * p.height;
}

// Both counters are shared by the threads. failures decides the exit code; progress goes up with
// each finished operation and each status wait that returns 0, and the watchdog reads it as a sign
// of life.
std::atomic<long long> failures{0};
std::atomic<long long> progress{0};

// Counts each failure but prints the first 50: fetch_add gives the count before this one, so 0 to
// 49 pass the test. The run goes on after a failure, and a text longer than 511 characters is cut.
void fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (failures.fetch_add(1) < 50) std::fprintf(stderr, "stress: FAILED: %s\n", text);
}

// The do-while makes the macro one statement, so it can stand without braces between if and else,
// as capture() uses it. The message arguments are evaluated after a failed condition and not
// otherwise, so they must not carry side effects the test needs. It does not leave the calling
// function.
#define EXPECT_RESULT(cond, ...)        \
    do {                                \
        if (!(cond)) fail(__VA_ARGS__); \
    } while (0)

// Steady time, so a change of the wall clock cannot trip or delay the watchdog.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- Watchdog: every tracked thread marks the operation it is in and when it began ------------

struct Tracked {
    // what takes string literals, whose storage lasts for the whole process; the watchdog may
    // therefore print it at any moment without a lock.
    std::atomic<long long> since{0};   // 0: not inside an operation
    std::atomic<const char*> what{""};
    char name[32] = {};
};

// Filled before the watchdog thread starts and not resized afterwards, which is why it is walked
// without a lock. The entries sit behind pointers because atomics cannot be moved when the vector
// grows.
std::vector<std::unique_ptr<Tracked>> tracked;
std::atomic<bool> watchdogStop{false};
int watchdogLimitMs = 20000;

// Marks its thread as inside an operation for the length of a scope. Two of them must not overlap
// on one Tracked: the end of the inner one sets since to 0, and the rest of the outer one would go
// untimed.
class Op {
public:
    // The name goes in before the start time, so a watchdog that sees the new start does not pair
    // it with the name of the operation before.
    Op(Tracked& t, const char* what) : t_(t) {
        t_.what.store(what);
        t_.since.store(nowMs());
    }
    ~Op() {
        t_.since.store(0);
        progress.fetch_add(1);
    }

private:
    Tracked& t_;
};

// Polls every 250 ms and applies two limits. The first finds one thread that stays too long in a
// single operation, while the others may still run. The second finds a run where nothing finishes
// at all, such as threads parked at a barrier outside any Op. Both abort, since a stuck thread
// could not be joined.
void watchdog() {
    long long lastProgress = progress.load(), lastChange = nowMs();
    while (!watchdogStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long long now = nowMs();
        if (progress.load() != lastProgress) {
            lastProgress = progress.load();
            lastChange = now;
        }
        for (auto& t : tracked) {
            long long since = t->since.load();
            // now was read before since, so an operation that began in between gives a negative
            // difference, which passes the signed comparison.
            if (since && now - since > watchdogLimitMs) {
                std::fprintf(stderr, "stress: DEADLOCK: %s stuck in %s for %lld ms\n", t->name, t->what.load(),
                             now - since);
                std::abort();
            }
        }
        if (now - lastChange > watchdogLimitMs) {
            std::fprintf(stderr, "stress: DEADLOCK: no progress for %lld ms\n", now - lastChange);
            for (auto& t : tracked)
                std::fprintf(stderr, "  %s: %s\n", t->name, t->since.load() ? t->what.load() : "(idle)");
            std::abort();
        }
    }
}

// ---- Shared checks ----------------------------------------------------------------------------

// Every number an application took with sensorCapture, per plug-in: each at most once.
std::mutex takenMutex;
// Not cleared between rounds, so a number that comes back in a later round also counts as handed
// out twice. The mutex covers all three sets.
std::set<int32_t> taken[3];
std::atomic<long long> imagesTaken{0};

// Takes the number the fixture wrote into the image; a negative one means the bytes do not belong
// together, and nothing is recorded. insert reports through second whether the number was new,
// which is how a duplicate shows, whichever thread took the first copy.
void recordTaken(int index, const uint8_t* image, int32_t length) {
    int32_t number = qctest::fixtureImageNumber(image, length);
    if (number < 0) {
        fail("device %d: torn image", index);
        return;
    }
    std::lock_guard<std::mutex> guard(takenMutex);
    if (!taken[pluginOf(index)].insert(number).second) fail("device %d: image %d handed out twice", index, number);
    imagesTaken.fetch_add(1);
}

// The callback's state machine: BEGIN, IMAGE, END for every image.
struct CallbackState {
    std::atomic<int> phase{0};   // 0 idle, 1 after BEGIN, 2 after IMAGE
    int index = 0;
};
std::atomic<long long> callbackImages{0};

// Runs on whatever thread the library calls it from. The phase is set after each known event even
// when its check failed, so one lost event does not start a chain of reports: after a lost BEGIN,
// IMAGE in phase 0 fails once, the phase becomes 2 and the END that follows passes.
void onEvent(const CaptureEvent* event, uintptr_t context) {
    auto* state = reinterpret_cast<CallbackState*>(context);
    int phase = state->phase.load();
    switch (event->type) {
        case CAPTURE_EVENT_BEGIN:
            EXPECT_RESULT(phase == 0, "device %d: BEGIN in phase %d", state->index, phase);
            EXPECT_RESULT(event->length == 0 && event->data == nullptr, "device %d: BEGIN with data", state->index);
            state->phase.store(1);
            break;
        case CAPTURE_EVENT_IMAGE:
            EXPECT_RESULT(phase == 1, "device %d: IMAGE in phase %d", state->index, phase);
            EXPECT_RESULT(event->length == imageLength(state->index), "device %d: IMAGE length %d", state->index,
                          event->length);
            // The image is read when it is present and has the expected length; a wrong length was
            // reported just above, and reading by it could leave the buffer.
            if (event->data && event->length == imageLength(state->index))
                EXPECT_RESULT(qctest::fixtureImageNumber(static_cast<const uint8_t*>(event->data), event->length) > 0,
                              "device %d: torn image in IMAGE event", state->index);
            state->phase.store(2);
            callbackImages.fetch_add(1);
            break;
        case CAPTURE_EVENT_END:
            EXPECT_RESULT(phase == 2, "device %d: END in phase %d", state->index, phase);
            state->phase.store(0);
            break;
        default: fail("device %d: unknown event %d", state->index, event->type);
    }
}

// ---- Rounds: all application threads run, then meet at a quiescent point ---------------------

class Barrier {
public:
    explicit Barrier(int parties) : parties_(parties) {}
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long long generation = generation_;
        // The last party resets the count and opens the next generation while it holds the lock,
        // then goes on without sleeping.
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++generation_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int parties_;
    int arrived_ = 0;
    long long generation_ = 0;
};

// How a round ends: the threads close all they hold before the release; or the release finds
// handles open, with the status waits ended beforehand; or the release runs in the middle of the
// calls, which is drawn with --stale alone.
enum class RoundEnd { CloseAll, FreeWithHandlesOpen, FreeWhileRunning };

// What the coordinator in main and the application threads share. roundEnd is a plain field: the
// coordinator writes it while the threads are parked before the start barrier, and the barrier's
// mutex makes the write visible to them.
struct Shared {
    Instance* lib = nullptr;
    qctest::Api api{};
    std::atomic<bool> roundRunning{false};
    std::atomic<bool> finished{false};
    bool staleMode = false, patternMode = false;
    // Set just before a sensorFree that runs beside the threads' calls: from then on -110 and
    // null are what their calls may get.
    std::atomic<bool> freeing{false};
    RoundEnd roundEnd = RoundEnd::CloseAll;
    std::unique_ptr<Barrier> barrier;
};

// One thread's own account of one device: refs is the number of closes it still owes. The waiters
// must be joined before a Held is reset or destroyed, because destroying a joinable std::thread
// ends the process.
struct Held {
    void* handle = nullptr;
    int refs = 0;
    std::vector<std::thread> waiters;
};

// One application thread. It walks at random through the API and compares each result with its own
// account in held_, which no other thread touches and which therefore needs no lock.
class AppThread {
public:
    AppThread(Shared& shared, int id, uint32_t seed, Tracked& tracked)
        : s_(shared), id_(id), random_(seed), t_(tracked) {
        for (int i = 0; i < SENSOR_MAX_DEVICES; ++i) contexts_[i].index = i;
    }

    // A round has four meetings with the coordinator: the start here and three in endRound(). main
    // must make the same four, whatever the kind of round, or both sides wait for ever. finished
    // is read just after the start barrier, so the last meeting lets the thread leave instead of
    // playing a round.
    void run() {
        for (;;) {
            s_.barrier->wait();   // round start (library initialised)
            if (s_.finished.load()) return;
            while (s_.roundRunning.load()) step();
            endRound();
            // Every handle of the round is dead now: kept for two more rounds.
            stale_.insert(stale_.begin(), std::vector<void*>(roundHandles_.begin(), roundHandles_.end()));
            // Newest round first, so the one dropped is the oldest. The test thus asks that a
            // handle value is not given out again within the next two rounds: a live handle with
            // an old value would be accepted where a refusal is expected.
            if (stale_.size() > 2) stale_.pop_back();
            roundHandles_.clear();
        }
    }

private:
    const qctest::Api& api() const { return s_.api; }
    // Gives 0 to n - 1; n must be above 0. The generator belongs to the thread, so a given seed
    // repeats the thread's sequence of draws, though not the way the threads interleave.
    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    // Whether a call on a held handle may have lost it to the concurrent release.
    bool freed() const { return s_.freeing.load(); }

    void step() {
        // The number of case labels is the weight of an operation: of 20 draws capture has 3, the
        // two ways to open have 3 together and close has 2. 18 and 19 have no label and fall to
        // the short sleep. 20 to 22, the stale calls, can be drawn in stale mode alone.
        switch (pick(s_.staleMode ? 23 : 20)) {
            case 0: {
                Op op(t_, "sensorGetCount");
                // The count must be 16 beside a running release too; unlike the calls on handles,
                // this check makes no allowance for freed().
                EXPECT_RESULT(api().sensorGetCount() == 16, "count");
                break;
            }
            case 1: list(); break;
            case 2: info(); break;
            case 3:
            case 4: open(false); break;
            case 5: open(true); break;
            case 6:
            case 17: closeOne(); break;
            case 7: link(); break;
            case 8:
            case 9:
            case 10: capture(); break;
            case 11: startWaiter(); break;
            case 12: suspendResume(); break;
            case 13:
            case 14: parameters(); break;
            case 15: initCalls(); break;
            case 16: {
                Op op(t_, "sensorGetVersion");
                char v[32];
                EXPECT_RESULT(api().sensorGetVersion(v, 32) == 0, "version");
                break;
            }
            case 20:
            case 21:
            case 22: staleCall(); break;
            default: std::this_thread::sleep_for(std::chrono::milliseconds(pick(3))); break;
        }
    }

    // A handle of an earlier round, dead since its release: every function refuses it.
    void staleCall() {
        size_t total = 0;
        for (auto& r : stale_) total += r.size();
        // In the first round there is no old handle yet, and pick(0) would divide by zero.
        if (!total) return;
        size_t k = static_cast<size_t>(pick(static_cast<int>(total)));
        void* h = nullptr;
        // Treats the lists as one long row. With lists of 3 and 4 handles and k = 5, the first
        // list is passed over, k becomes 2, and the third handle of the second list is taken.
        for (auto& r : stale_) {
            if (k < r.size()) {
                h = r[k];
                break;
            }
            k -= r.size();
        }
        Op op(t_, "stale handle");
        uint8_t buffer[4096];
        int32_t length = 64;
        CaptureCallback callback{};
        callback.onEvent = onEvent;
        int32_t r = 0;
        // 10 and 11 both go to the default, so resume is drawn twice as often as each of the
        // others.
        const int which = pick(12);
        switch (which) {
            case 0: r = api().sensorClose(h); break;
            case 1: r = api().sensorCapture(h, buffer, sizeof buffer); break;
            case 2: r = api().sensorGetStatus(h); break;
            case 3: r = api().sensorPreClose(h); break;
            case 4: r = api().sensorGetParameter(h, 5); break;
            case 5: r = api().sensorSetParameter(h, 5, 1); break;
            case 6: r = api().sensorGetParameterEx(h, 5, buffer, &length); break;
            case 7: r = api().sensorSetParameterEx(h, 5, buffer, 4); break;
            // The context is 0, which onEvent would follow as a null state: the link must be
            // refused, and no event may reach this callback.
            case 8: r = api().sensorCallbackLink(h, &callback, 0); break;
            case 9:
                // Suspend and resume give nothing to compare here, so r is set to the expected
                // value; what they can show is a crash or a hang.
                api().sensorSuspend(h);
                r = SENSOR_ERR_INVALID_HANDLE;
                break;
            default:
                api().sensorResume(h);
                r = SENSOR_ERR_INVALID_HANDLE;
                break;
        }
        EXPECT_RESULT(r == SENSOR_ERR_INVALID_HANDLE, "stale handle %p, call %d gave %d", h, which, r);
    }

    void list() {
        Op op(t_, "sensorGetDevList");
        DeviceListEntry entries[20];
        // From 1 to 20, so both a list cut short and one with room to spare occur. With max 5 the
        // answer must be 5, with max 20 it must be 16. The array has 20 places, so the size
        // claimed is covered.
        int max = 1 + pick(20);
        int32_t n = api().sensorGetDevList(max, entries);
        EXPECT_RESULT(n == std::min(max, 16), "list(%d) gave %d", max, n);
        // Bounded by max as well as n, so a wrong, too large answer does not lead past the array.
        for (int i = 0; i < n && i < max; ++i)
            EXPECT_RESULT(entries[i].index == i && std::memchr(entries[i].text, '\0', 64), "list entry %d index %d", i,
                          entries[i].index);
    }

    void info() {
        Op op(t_, "sensorGetDevInfo");
        // 16 and 17 lie beyond the last device and must be refused. For a valid index the local
        // number is the distance from the plug-in's base: 12 belongs to gamma, and 12 - 11 gives
        // 1.
        int index = pick(18);
        int32_t local = -1;
        int32_t r = api().sensorGetDevInfo(index, &local);
        if (r == SENSOR_ERR_FAILED && freed()) {
            // The release forgot the stored counts; the next count brings them back.
        } else if (index < 16) {
            const PluginInfo& p = kPlugins[pluginOf(index)];
            EXPECT_RESULT(r == 0 && local == index - p.base, "info(%d) gave %d, local %d", index, r, local);
        } else {
            EXPECT_RESULT(r == SENSOR_ERR_FAILED, "info(%d) gave %d", index, r);
        }
    }

    // Each thread has two devices of its own, where alone it starts status waits (whose end, a
    // pre-close, stops the device for every holder); it opens the others now and then.
    bool own(int index) const { return index % 8 == id_ % 8; }

    void open(bool byDescriptor) {
        // Three times in four one of the thread's own two devices, else any of the 16, so devices
        // are shared between threads but each thread keeps coming back to those where it may start
        // waiters.
        int index = pick(4) == 0 ? pick(16) : (id_ % 8) + 8 * pick(2);
        void* handle;
        if (byDescriptor) {
            Op op(t_, "sensorOpenExt");
            DeviceListEntry entries[16];
            if (api().sensorGetDevList(16, entries) != 16) {
                fail("list before open");
                return;
            }
            handle = api().sensorOpenExt(&entries[index]);
        } else {
            Op op(t_, "sensorOpen");
            handle = api().sensorOpen(index);
        }
        if (!handle) {
            if (!freed()) fail("open %d gave null", index);
            return;
        }
        // Recorded as soon as it is known, because closing clears it from held_ while the stale
        // calls of later rounds still need it. A set, since a second open gives the same handle
        // again.
        roundHandles_.insert(handle);
        Held& h = held_[index];
        // As long as this thread holds a reference the device stays open, so another open must
        // return the handle it has.
        if (h.refs > 0) EXPECT_RESULT(h.handle == handle, "second open of %d gave another handle", index);
        h.handle = handle;
        ++h.refs;
    }

    int heldIndex() {
        // Starts at a random place and goes round the ring, so each held device can be reached.
        // With a start of 14 and only device 1 held it looks at 14, 15, 0 and 1. -1 means that
        // nothing is held.
        int start = pick(16);
        for (int i = 0; i < 16; ++i)
            if (held_[(start + i) % 16].refs > 0) return (start + i) % 16;
        return -1;
    }

    // The closing protocol: before the thread's last close of a handle, pre-close it and join the
    // thread's own status waiters.
    void closeIndex(int index) {
        // Needs refs above 0. The waiters still use the handle, so they are stopped and joined
        // before the last close; earlier closes leave them running, as the thread's other
        // references keep the device open.
        Held& h = held_[index];
        if (h.refs == 1 && !h.waiters.empty()) {
            Op op(t_, "sensorPreClose + join waiters");
            int32_t r = api().sensorPreClose(h.handle);
            EXPECT_RESULT(r == 0 || (r == SENSOR_ERR_INVALID_HANDLE && freed()), "pre-close %d gave %d", index, r);
            for (auto& w : h.waiters) w.join();
            h.waiters.clear();
        }
        Op op(t_, "sensorClose");
        int32_t r = api().sensorClose(h.handle);
        EXPECT_RESULT(r == 0 || (r == SENSOR_ERR_INVALID_HANDLE && freed()), "close %d gave %d", index, r);
        // Counted down even when the close was refused, so the loop in endRound() that closes
        // until refs is 0 comes to an end.
        if (--h.refs == 0) h.handle = nullptr;
    }

    void closeOne() {
        int index = heldIndex();
        if (index >= 0) closeIndex(index);
    }

    void link() {
        int index = heldIndex();
        if (index < 0) return;
        Op op(t_, "sensorCallbackLink");
        CaptureCallback callback{};
        // One link in eight passes no function, so linking without a receiver is exercised while
        // images arrive.
        callback.onEvent = pick(8) == 0 ? nullptr : onEvent;
        int32_t r =
            api().sensorCallbackLink(held_[index].handle, &callback, reinterpret_cast<uintptr_t>(&contexts_[index]));
        EXPECT_RESULT(r == 0 || (r == SENSOR_ERR_INVALID_HANDLE && freed()), "link %d gave %d", index, r);
    }

    void capture() {
        int index = heldIndex();
        if (index < 0) return;
        Op op(t_, "sensorCapture");
        const int length = imageLength(index);
        // Sizes at, above and below the image; the buffer is always at least the size claimed.
        const int32_t sizes[] = {length, length, length, length + 1, SENSOR_IMAGE_BUFFER_SIZE, length - 1, 0};
        // For a gamma device the sizes are 200 three times, 201, the full buffer size, 199 and 0.
        // The vector has at least one byte, so size 0 still comes with a real address.
        int32_t size = sizes[pick(7)];
        std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int32_t>(size, 1)));
        int32_t r = api().sensorCapture(held_[index].handle, buffer.data(), size);
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        // Too small a buffer may also be answered with "no image", as none may be waiting. A
        // result equal to the length is the one that counts as an image taken; with enough room,
        // the other answer accepted is "no image".
        if (size < length)
            EXPECT_RESULT(r == SENSOR_ERR_BUFFER_TOO_SMALL || r == SENSOR_ERR_NO_IMAGE, "capture %d size %d gave %d",
                          index, size, r);
        else if (r == length) recordTaken(index, buffer.data(), r);
        else EXPECT_RESULT(r == SENSOR_ERR_NO_IMAGE, "capture %d gave %d", index, r);
    }

    void startWaiter() {
        int index = heldIndex();
        if (index < 0 || !own(index) || held_[index].waiters.size() >= 2) return;
        void* handle = held_[index].handle;
        const qctest::Api* a = &s_.api;
        const std::atomic<bool>* freeing = &s_.freeing;
        // Takes the handle and two pointers by value and no reference to held_, which its thread
        // changes meanwhile. The pointers lead into Shared, which outlives the waiter because each
        // waiter is joined before its AppThread ends.
        held_[index].waiters.emplace_back([a, handle, index, freeing] {
            for (;;) {
                int32_t r = a->sensorGetStatus(handle);
                // A pre-close ends the wait with SENSOR_ERR_FAILED; an invalid handle is accepted
                // once a release beside the calls has begun. 0 means keep waiting. The waiter has
                // no Tracked of its own: if it hangs, the join that waits for it is what the
                // watchdog sees.
                if (r == SENSOR_ERR_FAILED || (r == SENSOR_ERR_INVALID_HANDLE && freeing->load())) return;
                if (r != 0) {
                    fail("status wait on %d gave %d", index, r);
                    return;
                }
                progress.fetch_add(1);
            }
        });
    }

    void suspendResume() {
        int index = heldIndex();
        if (index < 0) return;
        Op op(t_, "sensorSuspend/Resume");
        // Two times in three resume comes without a suspend before it, which the library must bear
        // too. After a suspend of up to 19 ms the same call sets the device going again.
        if (pick(3) == 0) {
            api().sensorSuspend(held_[index].handle);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
        }
        api().sensorResume(held_[index].handle);
    }

    void parameters() {
        int index = heldIndex();
        if (index < 0) return;
        void* h = held_[index].handle;
        Op op(t_, "parameters");
        // Codes 3 to 22; the fixture answers a code with itself plus 1000, so 7 must give 1007. A
        // release can come between any two calls on h, hence the test for a lost handle after each
        // one.
        int32_t code = 3 + pick(20);
        int32_t r = api().sensorGetParameter(h, code);
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        EXPECT_RESULT(r == code + 1000, "get parameter %d gave %d", code, r);
        r = api().sensorSetParameter(h, code, pick(100));
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        EXPECT_RESULT(r == 0, "set parameter gave %d", r);
        uint8_t buffer[64] = {};
        // length goes in as the room offered, 1 to 64, and must come back as 4 in each case. One
        // byte of the value is compared, since with a room of 1 no more can be relied on.
        int32_t length = 1 + pick(64);
        r = api().sensorGetParameterEx(h, code, buffer, &length);
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        EXPECT_RESULT(r == 0 && length == 4 && buffer[0] == 0xA0, "get parameter ex gave %d, length %d", r, length);
        length = 4;
        r = api().sensorGetParameterEx(h, SENSOR_PARAM_IMAGE_WIDTH, buffer, &length);
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        int32_t width;
        // Copied because a byte buffer has no alignment that fits an int32_t. The buffer was
        // zeroed at the start, so the copy is defined even if the call failed.
        std::memcpy(&width, buffer, 4);
        EXPECT_RESULT(r == 0 && width == kPlugins[pluginOf(index)].width, "width of %d: %d", index, width);
        r = api().sensorSetParameterEx(h, code, buffer, pick(64));
        if (r == SENSOR_ERR_INVALID_HANDLE && freed()) return;
        EXPECT_RESULT(r == 0, "set parameter ex gave %d", r);
    }

    void initCalls() {
        // Beside a concurrent release these would initialise the library afresh.
        if (s_.roundEnd == RoundEnd::FreeWhileRunning) return;
        Op op(t_, "init/free");
        // The coordinator holds one reference through the whole round, so the library stays
        // initialised here: a plain init must be refused, adding a reference gives at least 2 and
        // giving one back leaves at least 1. extraRefs_ keeps a thread from giving back more than
        // it took.
        if (pick(3) == 0) {
            int32_t r = api().sensorInit();
            EXPECT_RESULT(r == SENSOR_ERR_ALREADY_INIT, "sensorInit while initialised gave %d", r);
        } else if (extraRefs_ > 0 && pick(2)) {
            int32_t r = api().sensorFreeEx();
            EXPECT_RESULT(r >= 1, "sensorFreeEx of an extra reference gave %d", r);
            --extraRefs_;
        } else if (extraRefs_ < 3) {
            int32_t r = api().sensorInitEx();
            EXPECT_RESULT(r >= 2, "sensorInitEx while initialised gave %d", r);
            ++extraRefs_;
        }
    }

    void endRound() {
        // The extra references go back first, or the coordinator's count down to 0 would meet
        // them. In a round with a release beside the calls initCalls() takes none, so nothing is
        // called here on a freed library.
        for (; extraRefs_ > 0; --extraRefs_) {
            Op op(t_, "sensorFreeEx");
            EXPECT_RESULT(api().sensorFreeEx() >= 1, "sensorFreeEx at round end");
        }
        if (s_.roundEnd == RoundEnd::CloseAll) {
            for (int i = 0; i < 16; ++i)
                while (held_[i].refs > 0) closeIndex(i);
            // Three meetings with nothing between them: the coordinator looks at the fixtures,
            // releases and looks again, and these threads have to stay out of the library
            // meanwhile.
            s_.barrier->wait();   // everything closed
            s_.barrier->wait();   // released
            s_.barrier->wait();   // checked
            return;
        }
        // The release closes the handles: end the thread's waits first, keep the handles. (A
        // release that ran beside the calls has ended the waits already.)
        for (int i = 0; i < 16; ++i) {
            Held& h = held_[i];
            if (h.waiters.empty()) continue;
            Op op(t_, "sensorPreClose + join waiters");
            if (s_.roundEnd == RoundEnd::FreeWithHandlesOpen)
                EXPECT_RESULT(api().sensorPreClose(h.handle) == 0, "pre-close %d", i);
            // A held waiter implies a held handle, as closeIndex() joins them at the last close.
            // Joining here also lets the Held be reset further down.
            for (auto& w : h.waiters) w.join();
            h.waiters.clear();
        }
        s_.barrier->wait();   // quiescent
        s_.barrier->wait();   // released: every handle is dead now
        {
            Op op(t_, "dead handles");
            for (int i = 0; i < 16; ++i) {
                Held& h = held_[i];
                if (!h.refs) continue;
                uint8_t buffer[4096];
                int32_t length = 64;
                CaptureCallback callback{};
                callback.onEvent = onEvent;
                // The elements of a braced list are evaluated from left to right, so the close
                // comes first and the eight calls after it must be refused as well. The k in the
                // message is the place in this list: 0 is the close, 8 the link.
                const int32_t results[] = {
                    api().sensorClose(h.handle),
                    api().sensorCapture(h.handle, buffer, sizeof buffer),
                    api().sensorGetStatus(h.handle),
                    api().sensorPreClose(h.handle),
                    api().sensorGetParameter(h.handle, 5),
                    api().sensorSetParameter(h.handle, 5, 1),
                    api().sensorGetParameterEx(h.handle, 5, buffer, &length),
                    api().sensorSetParameterEx(h.handle, 5, buffer, 4),
                    api().sensorCallbackLink(h.handle, &callback, 0),
                };
                for (size_t k = 0; k < sizeof results / sizeof results[0]; ++k)
                    EXPECT_RESULT(results[k] == SENSOR_ERR_INVALID_HANDLE, "dead handle of %d, call %zu gave %d", i, k,
                                  results[k]);
                api().sensorSuspend(h.handle);
                api().sensorResume(h.handle);
                // The library is released and not initialised again until the last barrier, so
                // even a valid index must give no handle.
                EXPECT_RESULT(api().sensorOpen(i) == nullptr, "open %d after release", i);
                // The release closed the device, so the references are dropped without closes of
                // their own.
                h = Held{};
            }
        }
        s_.barrier->wait();   // checked: the next round may initialise
    }

    Shared& s_;
    int id_;
    std::mt19937 random_;
    Tracked& t_;
    Held held_[SENSOR_MAX_DEVICES];
    CallbackState contexts_[SENSOR_MAX_DEVICES];   // outlive every handle: the process's end
    int extraRefs_ = 0;
    std::set<void*> roundHandles_;            // every handle opened in this round
    std::vector<std::vector<void*>> stale_;   // those of the last two rounds
};

// Every sensorInit the plug-in got is followed by a sensorFree before the next sensorInit.
void checkInitFreePairs(const qctest::Fixture& fixture, const char* name) {
    // Each round starts from false because main clears the fixture's log after this check. "init,
    // free, init" fails at the end, "init, init" at its second line.
    bool initialised = false;
    for (const std::string& line : fixture.calls()) {
        if (line == "sensorInit") {
            EXPECT_RESULT(!initialised, "%s: sensorInit twice without sensorFree", name);
            initialised = true;
        } else if (line == "sensorFree") {
            initialised = false;
        }
    }
    EXPECT_RESULT(!initialised, "%s: sensorInit without sensorFree at the round's end", name);
}

// ---- --patterns ---------------------------------------------------------------------------

struct PatternCounts {
    std::atomic<long long> preCloses{0}, reopens{0}, images{0};
};

// The context is the address of a counter on the stack of reopenRound(), so no call may come after
// the sensorClose there has returned.
void countImage(const CaptureEvent* event, uintptr_t context) {
    if (event->type == CAPTURE_EVENT_IMAGE) reinterpret_cast<std::atomic<long long>*>(context)->fetch_add(1);
}

// The condition is tested before the clock, so it is tried at least once, even with ms 0.
bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waiters in sensorGetStatus while images are taken; then a pre-close: every waiter returns.
void statusRound(const qctest::Api& api, int index, std::mt19937& random, Tracked& me, PatternCounts& counts) {
    Op op(me, "status waits racing a pre-close");
    void* handle = api.sensorOpen(index);
    EXPECT_RESULT(handle != nullptr, "device %d: open", index);
    if (!handle) return;
    // From 2 to 6 waiters. They use this function's locals by reference, so the function must not
    // return before they are joined; the one early return lies before the first thread starts.
    const int waiters = 2 + static_cast<int>(random() % 5);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w)
        threads.emplace_back([&] {
            while (api.sensorGetStatus(handle) == 0) {
            }
            ++returned;
        });
    std::vector<uint8_t> image(SENSOR_IMAGE_BUFFER_SIZE);
    // Takes 0 to 3 images so that the pre-close meets the waiters at different points. Each take
    // gives up after 300 tries, and that is not counted as a failure.
    const int takes = static_cast<int>(random() % 4);
    for (int t = 0; t < takes; ++t) {
        for (int tries = 0; tries < 300 && api.sensorCapture(handle, image.data(), SENSOR_IMAGE_BUFFER_SIZE) <= 0;
             ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_RESULT(api.sensorPreClose(handle) == 0, "device %d: pre-close", index);
    ++counts.preCloses;
    // Waits with a limit before the joins, so a lost wakeup is reported with its numbers; a join
    // would just hang until the watchdog aborts.
    const bool all = waitFor([&] { return returned.load() == waiters; }, 1500);
    EXPECT_RESULT(all, "device %d: %d of %d status waiters still waiting 1.5 s after the pre-close", index,
                  waiters - returned.load(), waiters);
    EXPECT_RESULT(api.sensorClose(handle) == 0, "device %d: close", index);
    for (auto& t : threads) t.join();
}

// The last close of an index racing an open of it: the handle the open gives delivers images.
void reopenRound(const qctest::Api& api, int index, Tracked& me, PatternCounts& counts) {
    Op op(me, "a reopen racing the last close");
    void* first = api.sensorOpen(index);
    EXPECT_RESULT(first != nullptr, "device %d: open", index);
    if (!first) return;
    void* second = nullptr;
    // The opener writes second and the join makes it visible here, so it may not be read earlier.
    // Both calls run unordered on purpose.
    std::thread opener([&] { second = api.sensorOpen(index); });
    EXPECT_RESULT(api.sensorClose(first) == 0, "device %d: close beside an open", index);
    opener.join();
    ++counts.reopens;
    EXPECT_RESULT(second != nullptr, "device %d: the open beside a close", index);
    // (The open may have come first and taken a second reference of the same handle: the close
    // gave back the first, and the handle must deliver all the same.)
    if (!second) return;
    std::atomic<long long> images{0};
    CaptureCallback record{};
    record.onEvent = countImage;
    EXPECT_RESULT(api.sensorCallbackLink(second, &record, reinterpret_cast<uintptr_t>(&images)) == 0,
                  "device %d: link on the reopened handle", index);
    // Two images within 3 seconds: one alone could be a left-over of the handle closed just
    // before, so a second is asked for.
    const bool delivered = waitFor([&] { return images.load() >= 2; }, 3000);
    EXPECT_RESULT(delivered, "device %d: the handle opened beside a close delivers no images", index);
    counts.images += images.load();
    EXPECT_RESULT(api.sensorClose(second) == 0, "device %d: close of the reopened handle", index);
}

int runPatterns(int seconds, int threads, uint32_t seed) {
    // Worker i works on device i, and the fixture is set to 16 devices, so more threads would have
    // none of their own.
    threads = std::min(threads, 16);
    for (int i = 0; i <= threads; ++i) {
        tracked.push_back(std::make_unique<Tracked>());
        std::snprintf(tracked.back()->name, sizeof tracked.back()->name, i == threads ? "coordinator" : "thread %d", i);
    }
    std::thread dog(watchdog);
    PatternCounts counts;
    {
        Instance lib(qctest::Layout{.plugins = {{"alpha", "fixture_notify"}}});
        auto& alpha = lib.fixture("alpha");
        alpha.set("count", 16);
        alpha.set("notify.stale", 1);
        const qctest::Api& api = lib.api;
        EXPECT_RESULT(api.sensorInit() == 0, "sensorInit");
        alpha.storm(0, 20000);
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                std::mt19937 random(seed + 1 + static_cast<uint32_t>(i));
                // The deadline is looked at between rounds; a round that has begun runs to its
                // end, so the run may last a little longer than asked.
                while (Clock::now() < end) {
                    if (random() % 2) statusRound(api, i, random, *tracked[i], counts);
                    else reopenRound(api, i, *tracked[i], counts);
                }
            });
        for (auto& w : workers) w.join();
        Op op(*tracked.back(), "release");
        alpha.storm(0, 0);
        EXPECT_RESULT(api.sensorFree() == 0, "sensorFree");
        EXPECT_RESULT(alpha.get("open.devices") == 0, "devices open after release");
    }
    // The watchdog must be stopped and joined on each way out once it runs, as destroying a
    // joinable std::thread ends the process.
    watchdogStop.store(true);
    dog.join();
    std::printf("stress: patterns: %lld pre-closes with waiters, %lld reopens beside a close, %lld images\n",
                counts.preCloses.load(), counts.reopens.load(), counts.images.load());
    if (failures.load()) {
        std::printf("stress: %lld failures\n1 failed, 0 passed\n", failures.load());
        return 1;
    }
    std::printf("stress: passed\n");
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    int seconds = 20, threads = 8;
    bool staleMode = false, patternMode = false;
    uint32_t seed = static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // An option and its value take two places. The two flags take one, so they step back by one
    // first: with "--stale --seconds 5" i goes from 1 to 0 and then to 2. They are tested before
    // the missing-value check, so a flag may stand last.
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--stale")) {
            staleMode = true;
            --i;
        } else if (!std::strcmp(argv[i], "--patterns")) {
            patternMode = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: stress [--seconds N] [--threads N] [--seed N] [--stale | --patterns]\n");
            return 2;
        } else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--seed")) seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: stress [--seconds N] [--threads N] [--seed N] [--stale | --patterns]\n");
            return 2;
        }
    }
    std::printf("stress: %d s, %d threads, seed %u%s\n", seconds, threads, seed,
                patternMode ? ", patterns"
                : staleMode ? ", stale handles"
                            : "");
    // abort does not flush the stream, and the seed is needed to repeat a run that ended that way.
    std::fflush(stdout);
    if (patternMode) return runPatterns(seconds, threads, seed);

    for (int i = 0; i <= threads; ++i) {
        tracked.push_back(std::make_unique<Tracked>());
        std::snprintf(tracked.back()->name, sizeof tracked.back()->name, i == threads ? "coordinator" : "thread %d", i);
    }
    std::thread dog(watchdog);
    Tracked& me = *tracked.back();
    // With the watchdog running (and a sanitizer's own thread, which starts with the first one).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before the library is loaded and the workers start, so it is the number to come back
    // to. Where the count is unknown it is -1 here and later, and the comparison passes.
    const int baselineThreads = qctest::processThreads();

    int rounds = 0;
    {
        auto lib = std::make_unique<Instance>(std::vector<std::string>{"alpha", "beta", "gamma"});
        Shared shared;
        shared.lib = lib.get();
        shared.api = lib->api;
        // One party more than the threads: the coordinator meets them too.
        shared.barrier = std::make_unique<Barrier>(threads + 1);
        shared.staleMode = staleMode;
        const qctest::Api& api = shared.api;
        for (const PluginInfo& p : kPlugins) {
            auto& f = lib->fixture(p.name);
            f.set("count", p.count);
            f.set("width", p.width);
            f.set("height", p.height);
            std::vector<DeviceListEntry> entries(static_cast<size_t>(p.count));
            for (int i = 0; i < p.count; ++i) {
                entries[i] = DeviceListEntry{i, p.base, i, {}};
                std::snprintf(entries[i].text, sizeof entries[i].text, "%s device %d", p.name, i);
            }
            f.setList(entries);
        }

        std::mt19937 random(seed);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&shared, i, seed] {
                AppThread app(shared, i, seed + 1 + static_cast<uint32_t>(i), *tracked[i]);
                app.run();
            });

        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            ++rounds;
            {
                Op op(me, "initialise");
                // Both ways to initialise are mixed, and each leaves the coordinator with a
                // reference of its own, on which the checks in initCalls() rest.
                if (random() % 2) {
                    EXPECT_RESULT(api.sensorInitEx() == 0, "sensorInitEx at round start");
                } else {
                    EXPECT_RESULT(api.sensorInit() == 0, "sensorInit at round start");
                    // A reference of its own, so that the threads' sensorFreeEx never reaches 0. The
                    // count is not touched by sensorInit and sensorFree: it may start below 0.
                    int32_t r = 0;
                    // Limited to 8 tries, so a count that does not rise is reported instead of
                    // looping for ever.
                    for (int i = 0; i < 8 && r <= 0; ++i) r = api.sensorInitEx();
                    EXPECT_RESULT(r > 0, "sensorInitEx after sensorInit gave %d", r);
                }
                EXPECT_RESULT(api.sensorGetCount() == 16, "count at round start");
            }
            // Here end is the kind of round and hides the deadline of the same name. Without
            // --stale 0 to 2 are drawn: one round in three is released with handles open, the
            // others close all. With --stale 3 can come up too, and each kind of release with open
            // handles has one chance in four.
            const uint32_t end = random() % (staleMode ? 4 : 3);
            shared.roundEnd = end == 0   ? RoundEnd::FreeWithHandlesOpen
                              : end == 3 ? RoundEnd::FreeWhileRunning
                                         : RoundEnd::CloseAll;
            // These are set before the start barrier, while the threads are parked. If
            // roundRunning came after it, a thread could find it false and go straight to
            // endRound().
            shared.freeing.store(false);
            shared.roundRunning.store(true);
            shared.barrier->wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 2000));
            if (shared.roundEnd == RoundEnd::FreeWhileRunning) {
                Op op(me, "sensorFree beside the calls");
                // Raised before the release, so a call that loses its handle finds it set when it
                // looks afterwards. It stays set until the next round, as the waiters joined in
                // endRound() test it too.
                shared.freeing.store(true);
                EXPECT_RESULT(api.sensorFree() == 0, "sensorFree beside the calls");
                // Lets the threads go on calling the released library for 50 to 249 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
            }
            shared.roundRunning.store(false);
            shared.barrier->wait();   // quiescent
            {
                Op op(me, "release");
                // Looked at before the release, which would close what was left and hide a
                // reference that the closes had missed.
                if (shared.roundEnd == RoundEnd::CloseAll) {
                    for (const PluginInfo& p : kPlugins)
                        EXPECT_RESULT(lib->fixture(p.name).get("open.devices") == 0,
                                      "%s: devices open after every thread closed", p.name);
                }
                if (shared.roundEnd == RoundEnd::FreeWhileRunning) {
                    // Released already.
                } else if (shared.roundEnd == RoundEnd::FreeWithHandlesOpen || random() % 2) {
                    EXPECT_RESULT(api.sensorFree() == 0, "sensorFree");
                } else {
                    // References left over from rounds that ended with sensorFree count too.
                    int32_t r = api.sensorFreeEx();
                    for (int i = 0; i < 8 && r > 0; ++i) r = api.sensorFreeEx();
                    EXPECT_RESULT(r == 0, "sensorFreeEx down to the last reference gave %d", r);
                    // Now and then one call too many, which must be answered with a negative
                    // number.
                    if (random() % 2) EXPECT_RESULT(api.sensorFreeEx() < 0, "sensorFreeEx without reference");
                }
                for (const PluginInfo& p : kPlugins) {
                    auto& f = lib->fixture(p.name);
                    EXPECT_RESULT(f.get("open.devices") == 0, "%s: devices open after release", p.name);
                    EXPECT_RESULT(f.calls("sensorOpen") == f.calls("sensorClose"), "%s: %d opens, %d closes", p.name,
                                  f.calls("sensorOpen"), f.calls("sensorClose"));
                    EXPECT_RESULT(f.get("inside.now") == 0, "%s: calls inside after release", p.name);
                    checkInitFreePairs(f, p.name);
                    // The log starts empty for the next round, so checkInitFreePairs() judges one
                    // round at a time.
                    f.clearLog();
                }
            }
            // Between these two meetings the threads try their dead handles. The next initialise
            // has to wait for the second, since it would make the sensorOpen they expect to fail
            // succeed.
            shared.barrier->wait();   // released
            shared.barrier->wait();   // the threads checked their dead handles
        }
        // Set before the barrier at which the threads wait for a round, so they find it as soon as
        // they pass.
        shared.finished.store(true);
        shared.barrier->wait();
        for (auto& w : workers) w.join();
        Op op(me, "unload");
        // The workers are joined by now, so nothing calls into the library while it goes. The
        // explicit reset keeps the unload inside the Op, where the watchdog times it.
        lib.reset();
    }
    {
        // Threads that ended may take a moment to leave the process's list.
        Op op(me, "thread count");
        int now = qctest::processThreads();
        // Waits up to 5 seconds, and no longer than the count needs to come down.
        for (int i = 0; i < 100 && now > baselineThreads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = qctest::processThreads();
        }
        EXPECT_RESULT(now <= baselineThreads, "%d threads after unload, %d before", now, baselineThreads);
    }
    watchdogStop.store(true);
    dog.join();

    std::printf("stress: %d rounds, %lld operations, %lld images taken, %lld images reported\n", rounds,
                progress.load(), imagesTaken.load(), callbackImages.load());
    // Without this a run that delivered nothing would pass, as most checks need an image to bite.
    // With --seconds 0 no round is played and the run fails here.
    if (imagesTaken.load() == 0 || callbackImages.load() == 0) fail("no image was delivered");
    if (failures.load()) {
        std::printf("stress: %lld failures\n1 failed, 0 passed\n", failures.load());
        return 1;
    }
    std::printf("stress: passed\n");
    return 0;
}
