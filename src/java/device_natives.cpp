// Native methods of com.vessmar.quorlyncap.Natives, behind the package's Sensors and Device: the
// reference-counted initialisation, device lists, captures into a direct buffer, and the capture
// callback, which wakes waiting Java threads and hands images to Java listeners.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "QuorlynCap.h"
#include "platform/platform.h"

namespace {

using qc::platform::LockGuard;

// A handle travels in a Java long as in the natives of com.vessmar.QuorlynCap.
void* fromJava(jlong value) {
    if (sizeof(void*) == 4) return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(value)));
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// A thread in awaitImage, on its own stack: woken through its own event, which only it resets and
// only under the table lock, after it looked at what it waits for; so no wake-up is lost.
struct Waiter {
    qc::platform::Event* woken;
    Waiter* next;
};

// A thread in takeImage that waits for the next image: the capture thread takes the image into
// target at the image's event (where it holds the device's lock already) and wakes it. In the
// link's queue, first come first served.
struct Taker {
    qc::platform::Event* woken;
    uint8_t* target;
    int32_t capacity;
    int32_t result;
    bool served;
    Taker* next;
};

// What the callback of one open device needs. The callback finds it by a number, never by a
// pointer: a capture thread still running after a close (its plug-in stuck in a capture) then
// finds nothing instead of freed memory. Everything but the first four fields is under the table
// lock.
struct Link {
    JavaVM* vm;
    jobject channel;     // global reference to the Java Channel
    jmethodID deliver;   // Channel.deliver(byte[])
    int32_t imageBytes;
    int64_t id;
    Link* next;           // in the table
    int64_t generation;   // images delivered
    bool listening;
    bool closed;
    int users;   // callbacks and waiters inside
    Waiter* waiters;
    void* handle;     // the device's handle, for the takes at an image's event
    uint8_t* fresh;   // a copy of the last image that no take got yet (imageBytes), or null
    bool freshReady;
    Taker* takers;        // the queue of takeImage, oldest first
    int64_t resolution;   // of the last image, read at its event (resolution's packing); 0 before one
};

// The links, in a list: a few open devices at a time.
struct LinkTable {
    qc::platform::Lock lock;
    Link* head;
    int64_t nextId;
};
LinkTable links{{}, nullptr, 1};
qc::platform::Lock infoLock;   // devInfo's room

// The natives' locks, made ready at the first use of either. Never deleted: a capture thread
// stranded in a plug-in may still call in while the library unloads.
qc::platform::Lock* ready(qc::platform::Lock* lock) {
    static const bool made = (qc::platform::lockInit(&links.lock), qc::platform::lockInit(&infoLock), true);
    (void)made;
    return lock;
}
qc::platform::Lock* tableLock() { return ready(&links.lock); }

Link* find(int64_t id) {
    Link* link = links.head;
    while (link && link->id != id) link = link->next;
    return link;
}

// Takes the link of id out of the table; null when there is none.
Link* takeOut(int64_t id) {
    Link** at = &links.head;
    while (*at && (*at)->id != id) at = &(*at)->next;
    Link* link = *at;
    if (link) *at = link->next;
    return link;
}

void wakeWaiters(Link* link) {
    for (Waiter* waiter = link->waiters; waiter; waiter = waiter->next) qc::platform::eventSet(waiter->woken);
    for (Taker* taker = link->takers; taker; taker = taker->next) qc::platform::eventSet(taker->woken);
}

void removeTaker(Link* link, Taker* gone) {
    Taker** at = &link->takers;
    while (*at && *at != gone) at = &(*at)->next;
    if (*at) *at = gone->next;
}

// At an image's event, on the capture thread, under the table lock: the oldest take gets the
// image as the library hands it out (the device's lock is this thread's, so the call does not
// wait); with none waiting, a copy is kept for the next take.
void handOut(Link* link, const CaptureEvent* event) {
    if (Taker* taker = link->takers) {
        link->takers = taker->next;
        taker->result = sensorCapture(link->handle, taker->target, taker->capacity);
        taker->served = true;
        link->freshReady = false;
        qc::platform::eventSet(taker->woken);
    } else if (link->fresh && event->length == link->imageBytes && event->data) {
        std::memcpy(link->fresh, event->data, static_cast<std::size_t>(event->length));
        link->freshReady = true;
    }
}

void removeWaiter(Link* link, Waiter* gone) {
    Waiter** at = &link->waiters;
    while (*at && *at != gone) at = &(*at)->next;
    if (*at) *at = gone->next;
}

Link* acquire(int64_t id) {
    LockGuard guard(tableLock());
    Link* link = find(id);
    if (!link || link->closed) return nullptr;
    ++link->users;
    return link;
}

void destroy(JNIEnv* env, Link* link) {
    if (env && link->channel) env->DeleteGlobalRef(link->channel);
    if (link->fresh) std::memset(link->fresh, 0, static_cast<std::size_t>(link->imageBytes));
    qc::platform::release(link->fresh);
    qc::platform::release(link);
}

// The capture thread's attachment to the virtual machine, made at its first call into Java and
// given back when the thread ends.
struct Attachment {
    JavaVM* vm = nullptr;
    ~Attachment() {
        if (vm) vm->DetachCurrentThread();
    }
};
thread_local Attachment attachment;

JNIEnv* envOfThisThread(JavaVM* vm) {
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) return static_cast<JNIEnv*>(env);
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("QuorlynCap capture"), nullptr};
    // A daemon: an open device never keeps the virtual machine from ending.
    if (vm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK) return nullptr;
    attachment.vm = vm;
    return static_cast<JNIEnv*>(env);
}

// Gives back what acquire took; the last user of an ended link frees it (on a capture thread,
// the global reference needs the thread attached).
void release(JNIEnv* env, Link* link) {
    bool last;
    {
        LockGuard guard(tableLock());
        last = --link->users == 0 && link->closed;
    }
    if (!last) return;
    if (!env) env = envOfThisThread(link->vm);
    destroy(env, link);
}

void callJava(Link* link, const CaptureEvent* event, JNIEnv** envOut) {
    JNIEnv* env = envOfThisThread(link->vm);
    *envOut = env;
    if (!env || env->PushLocalFrame(4) != 0) return;
    jbyteArray pixels = env->NewByteArray(event->length);
    if (pixels) {
        env->SetByteArrayRegion(pixels, 0, event->length, static_cast<const jbyte*>(event->data));
        env->CallVoidMethod(link->channel, link->deliver, pixels);
    }
    // Channel.deliver catches what listeners throw; what is left (no memory) ends here.
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->PopLocalFrame(nullptr);
}

// The device's resolution as resolution() packs it: x | y << 16 | source << 32. Read on the capture
// thread at an image's event, where the device's lock is this thread's already, so that no Java
// thread waits for a plug-in's capture to learn it.
int64_t readResolution(void* handle) {
    const int64_t x = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_X);
    const int64_t y = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_Y);
    const int64_t source = sensorGetParameter(handle, SENSOR_PARAM_RESOLUTION_SOURCE);
    if (x < 1 || x > 65535 || y < 1 || y > 65535) return 0;
    return x | y << 16 | (source < 0 || source > 0xFFFF ? 0 : source) << 32;
}

void onEvent(const CaptureEvent* event, uintptr_t context) {
    if (!event || event->type != CAPTURE_EVENT_IMAGE) return;
    Link* link = acquire(static_cast<int64_t>(context));
    if (!link) return;
    bool listening;
    const int64_t resolution = readResolution(link->handle);
    {
        LockGuard guard(tableLock());
        link->resolution = resolution;
        ++link->generation;
        listening = link->listening;
        handOut(link, event);
        wakeWaiters(link);
    }
    JNIEnv* env = nullptr;
    if (listening && event->length == link->imageBytes && (event->length == 0 || event->data))
        callJava(link, event, &env);
    release(env, link);
}

}   // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_initEx(JNIEnv*, jclass) { return sensorInitEx(); }

JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_freeEx(JNIEnv*, jclass) { return sensorFreeEx(); }

// The device list as 76-byte entries, or null when the list call failed.
JNIEXPORT jbyteArray JNICALL Java_com_vessmar_quorlyncap_Natives_devList(JNIEnv* env, jclass) {
    sensorGetCount();
    DeviceListEntry entries[SENSOR_MAX_DEVICES] = {};
    const int32_t listed = sensorGetDevList(SENSOR_MAX_DEVICES, entries);
    if (listed < 0) return nullptr;
    const jsize bytes = static_cast<jsize>(listed * sizeof(DeviceListEntry));
    jbyteArray result = env->NewByteArray(bytes);
    if (result) env->SetByteArrayRegion(result, 0, bytes, reinterpret_cast<const jbyte*>(entries));
    return result;
}

// The information record of a device into record (its first bytes; the rest zero).
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_devInfo(JNIEnv* env, jclass, jint index, jbyteArray record) {
    if (!record) return SENSOR_ERR_INVALID_PARAM;
    static uint8_t room[4096];   // any plug-in's record: its size is the plug-in's own
    LockGuard guard(ready(&infoLock));
    std::memset(room, 0, sizeof room);
    sensorGetCount();
    const int32_t result = sensorGetDevInfo(index, room);
    jsize length = env->GetArrayLength(record);
    if (length > static_cast<jsize>(sizeof room)) length = sizeof room;
    env->SetByteArrayRegion(record, 0, length, reinterpret_cast<const jbyte*>(room));
    return result;
}

// sensorGetParameterEx into value; length[0] holds the capacity on entry and the plug-in's
// length on return.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_getParameterEx(JNIEnv* env, jclass, jlong handle, jint code,
                                                                          jbyteArray value, jintArray length) {
    if (!value || !length || env->GetArrayLength(length) < 1) return SENSOR_ERR_INVALID_PARAM;
    const jsize capacity = env->GetArrayLength(value);
    jbyte* bytes = env->GetByteArrayElements(value, nullptr);
    if (!bytes) return SENSOR_ERR_INVALID_PARAM;
    int32_t written = capacity;
    const int32_t result = sensorGetParameterEx(fromJava(handle), code, reinterpret_cast<uint8_t*>(bytes), &written);
    env->ReleaseByteArrayElements(value, bytes, 0);
    jint reported = written;
    env->SetIntArrayRegion(length, 0, 1, &reported);
    return result;
}

// sensorSetParameterEx with the whole of value, which may be empty.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_setParameterEx(JNIEnv* env, jclass, jlong handle, jint code,
                                                                          jbyteArray value) {
    if (!value) return SENSOR_ERR_INVALID_PARAM;
    const jsize length = env->GetArrayLength(value);
    uint8_t none = 0;
    jbyte* bytes = length > 0 ? env->GetByteArrayElements(value, nullptr) : nullptr;
    if (length > 0 && !bytes) return SENSOR_ERR_INVALID_PARAM;
    const int32_t result =
        sensorSetParameterEx(fromJava(handle), code, bytes ? reinterpret_cast<uint8_t*>(bytes) : &none, length);
    if (bytes) env->ReleaseByteArrayElements(value, bytes, JNI_ABORT);
    return result;
}

// sensorCapture straight into a direct buffer: the image is copied once, as for a C caller.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_capture(JNIEnv* env, jclass, jlong handle, jobject buffer) {
    void* address = buffer ? env->GetDirectBufferAddress(buffer) : nullptr;
    if (!address) return SENSOR_ERR_INVALID_PARAM;
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    return sensorCapture(
        fromJava(handle), static_cast<uint8_t*>(address),
        static_cast<int32_t>(capacity > SENSOR_IMAGE_BUFFER_SIZE ? SENSOR_IMAGE_BUFFER_SIZE : capacity));
}

JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_preClose(JNIEnv*, jclass, jlong handle) {
    return sensorPreClose(fromJava(handle));
}

JNIEXPORT void JNICALL Java_com_vessmar_quorlyncap_Natives_suspend(JNIEnv*, jclass, jlong handle) {
    sensorSuspend(fromJava(handle));
    // The suspend discards the ready image: the copy of it too.
    LockGuard guard(tableLock());
    for (Link* link = links.head; link; link = link->next)
        if (link->handle == fromJava(handle)) link->freshReady = false;
}

JNIEXPORT void JNICALL Java_com_vessmar_quorlyncap_Natives_resume(JNIEnv*, jclass, jlong handle) {
    sensorResume(fromJava(handle));
}

// Links the device's callback to channel; the link's number (above 0), or a negative code.
JNIEXPORT jlong JNICALL Java_com_vessmar_quorlyncap_Natives_link(JNIEnv* env, jclass, jlong handle, jobject channel,
                                                                 jint imageBytes) {
    jclass type = env->GetObjectClass(channel);
    jmethodID deliver = type ? env->GetMethodID(type, "deliver", "([B)V") : nullptr;
    if (!deliver) return SENSOR_ERR_INVALID_PARAM;   // NoSuchMethodError is pending
    void* memory = qc::platform::allocate(sizeof(Link));
    if (!memory) return SENSOR_ERR_FAILED;
    auto* link = new (memory) Link{};
    link->handle = fromJava(handle);
    if (imageBytes > 0 && imageBytes <= SENSOR_IMAGE_BUFFER_SIZE) {
        link->fresh = static_cast<uint8_t*>(qc::platform::allocate(static_cast<std::size_t>(imageBytes)));
        if (!link->fresh) {
            qc::platform::release(link);
            return SENSOR_ERR_FAILED;
        }
    }
    env->GetJavaVM(&link->vm);
    link->channel = env->NewGlobalRef(channel);
    link->deliver = deliver;
    link->imageBytes = imageBytes;
    int64_t id;
    {
        LockGuard guard(tableLock());
        id = link->id = links.nextId++;
        link->next = links.head;
        links.head = link;
    }
    CaptureCallback callback{};
    callback.onEvent = onEvent;
    const int32_t result = sensorCallbackLink(fromJava(handle), &callback, static_cast<uintptr_t>(id));
    if (result != 0) {
        {
            LockGuard guard(tableLock());
            takeOut(id);
        }
        destroy(env, link);
        return result;
    }
    return id;
}

// Ends a link: the callback finds it no more, and waiters return -1. The callback stays linked
// in the library (relinking would wait for a capture in progress); it does nothing from now on.
JNIEXPORT void JNICALL Java_com_vessmar_quorlyncap_Natives_unlink(JNIEnv* env, jclass, jlong id) {
    Link* link = nullptr;
    bool now = false;
    {
        LockGuard guard(tableLock());
        link = takeOut(id);
        if (!link) return;
        link->closed = true;
        now = link->users == 0;
        wakeWaiters(link);
    }
    if (now) destroy(env, link);
}

JNIEXPORT void JNICALL Java_com_vessmar_quorlyncap_Natives_listen(JNIEnv* env, jclass, jlong id, jboolean on) {
    Link* link = acquire(id);
    if (!link) return;
    {
        LockGuard guard(tableLock());
        link->listening = on == JNI_TRUE;
    }
    release(env, link);
}

// The resolution of the last image the device delivered, packed as x | y << 16 | source << 32
// (SENSOR_PARAM_RESOLUTION_*); 0 when none came yet or the device gave none; -1 for an ended
// link. Takes no lock of the device.
JNIEXPORT jlong JNICALL Java_com_vessmar_quorlyncap_Natives_resolution(JNIEnv* env, jclass, jlong id) {
    Link* link = acquire(id);
    if (!link) return -1;
    int64_t resolution;
    {
        LockGuard guard(tableLock());
        resolution = link->resolution;
    }
    release(env, link);
    return resolution;
}

// The number of images delivered so far; -1 for an ended link.
JNIEXPORT jlong JNICALL Java_com_vessmar_quorlyncap_Natives_generation(JNIEnv* env, jclass, jlong id) {
    Link* link = acquire(id);
    if (!link) return -1;
    jlong result;
    {
        LockGuard guard(tableLock());
        result = link->generation;
    }
    release(env, link);
    return result;
}

// Waits up to millis for an image after the seen-th; the number delivered so far, -1 for an
// ended link (also one that ends during the wait).
JNIEXPORT jlong JNICALL Java_com_vessmar_quorlyncap_Natives_awaitImage(JNIEnv* env, jclass, jlong id, jlong seen,
                                                                       jint millis) {
    Link* link = acquire(id);
    if (!link) return -1;
    // On the library's clock, as every other wait of the library.
    const uint64_t deadline = qc::platform::monotonicMs() + static_cast<uint64_t>(millis < 0 ? 0 : millis);
    Waiter waiter{qc::platform::eventCreate(), nullptr};
    bool waiting = false;   // in the link's list
    bool failed = !waiter.woken;
    jlong result;
    for (;;) {
        uint32_t left;
        {
            LockGuard guard(tableLock());
            const uint64_t now = qc::platform::monotonicMs();
            if (link->closed || link->generation != seen || failed || now >= deadline) {
                result = link->closed ? -1 : link->generation;
                if (waiting) removeWaiter(link, &waiter);
                break;
            }
            if (!waiting) {
                waiter.next = link->waiters;
                link->waiters = &waiter;
                waiting = true;
            }
            qc::platform::eventReset(waiter.woken);
            left = static_cast<uint32_t>(deadline - now);
        }
        failed = qc::platform::eventWait(waiter.woken, left) == qc::platform::WaitResult::kFailed;
    }
    qc::platform::eventClose(waiter.woken);
    release(env, link);
    return result;
}

// Takes the next image into a direct buffer: the copy of one that arrived before, else the first
// that arrives within millis (0: none is waited for), in the order the takes came. Never waits
// for the device's lock, which the capture thread holds for as long as its plug-in's capture
// takes. The byte count; SENSOR_ERR_NO_IMAGE: none in time; SENSOR_ERR_INVALID_HANDLE: an ended
// link (also one that ends during the wait); SENSOR_ERR_INVALID_PARAM, SENSOR_ERR_BUFFER_TOO_SMALL.
JNIEXPORT jint JNICALL Java_com_vessmar_quorlyncap_Natives_takeImage(JNIEnv* env, jclass, jlong id, jobject buffer,
                                                                     jint millis) {
    auto* address = static_cast<uint8_t*>(buffer ? env->GetDirectBufferAddress(buffer) : nullptr);
    if (!address) return SENSOR_ERR_INVALID_PARAM;
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    Link* link = acquire(id);
    if (!link) return SENSOR_ERR_INVALID_HANDLE;
    jint result = SENSOR_ERR_NO_IMAGE;
    Taker taker{nullptr,
                address,
                static_cast<int32_t>(capacity > SENSOR_IMAGE_BUFFER_SIZE ? SENSOR_IMAGE_BUFFER_SIZE : capacity),
                0,
                false,
                nullptr};
    const uint64_t deadline = qc::platform::monotonicMs() + static_cast<uint64_t>(millis < 0 ? 0 : millis);
    bool queued = false;
    if (capacity < link->imageBytes) {
        result = SENSOR_ERR_BUFFER_TOO_SMALL;
    } else {
        taker.woken = millis > 0 ? qc::platform::eventCreate() : nullptr;
        for (;;) {
            uint32_t left;
            {
                LockGuard guard(tableLock());
                if (taker.served) {
                    result = taker.result;
                    break;
                }
                if (!queued && link->freshReady) {
                    std::memcpy(address, link->fresh, static_cast<std::size_t>(link->imageBytes));
                    link->freshReady = false;
                    result = link->imageBytes;
                    break;
                }
                const uint64_t now = qc::platform::monotonicMs();
                if (link->closed || !taker.woken || now >= deadline) {
                    result = link->closed ? SENSOR_ERR_INVALID_HANDLE : SENSOR_ERR_NO_IMAGE;
                    if (queued) removeTaker(link, &taker);
                    break;
                }
                if (!queued) {
                    Taker** at = &link->takers;
                    while (*at) at = &(*at)->next;
                    *at = &taker;
                    queued = true;
                }
                qc::platform::eventReset(taker.woken);
                left = static_cast<uint32_t>(deadline - now);
            }
            if (qc::platform::eventWait(taker.woken, left) == qc::platform::WaitResult::kFailed) {
                LockGuard guard(tableLock());
                if (taker.served) {
                    result = taker.result;
                } else {
                    removeTaker(link, &taker);
                    result = SENSOR_ERR_NO_IMAGE;
                }
                break;
            }
        }
        if (taker.woken) qc::platform::eventClose(taker.woken);
    }
    release(env, link);
    return result;
}

}   // extern "C"
