// The native methods of com.vessmar.QuorlynCap, called through a recording JNI environment of our
// own: which environment calls they make, in which mode they release arrays, how handles travel.
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/instance.h"
#include "quorlyncap_version.h"

using qctest::Instance;

namespace {

// ---- The recording environment ---------------------------------------------------------------

// A Java byte[] as the fake environment hands it out: GetByteArrayElements gives a copy, as a
// JVM may, so only a release that commits (mode 0 or JNI_COMMIT) brings writes back.
struct FakeArray {
    std::vector<jbyte> bytes;
    bool refuseElements = false;                    // GetByteArrayElements returns null (out of memory)
    std::vector<std::unique_ptr<jbyte[]>> copies;   // handed out, not yet freed
};

struct Call {
    explicit Call(std::string n, const void* a = nullptr, const void* e = nullptr)
        : name(std::move(n)), array(a), elements(e) {}
    std::string name;
    const void* array;
    const void* elements;
    jint mode = -1;
    bool isCopyNull = false;
    std::string text;
};

std::vector<Call> recorded;
int jstringToken;   // NewStringUTF hands out its address

FakeArray* fake(jarray array) { return reinterpret_cast<FakeArray*>(array); }

jbyte* JNICALL getByteArrayElements(JNIEnv*, jbyteArray array, jboolean* isCopy) {
    Call call{"GetByteArrayElements", array};
    call.isCopyNull = isCopy == nullptr;
    FakeArray* a = fake(array);
    jbyte* elements = nullptr;
    if (!a->refuseElements) {
        // Never null for an empty array either, as a JVM does.
        a->copies.emplace_back(new jbyte[a->bytes.size() + 1]);
        elements = a->copies.back().get();
        if (!a->bytes.empty()) std::memcpy(elements, a->bytes.data(), a->bytes.size());
        if (isCopy) *isCopy = JNI_TRUE;
    }
    call.elements = elements;
    recorded.push_back(call);
    return elements;
}

jsize JNICALL getArrayLength(JNIEnv*, jarray array) {
    recorded.push_back(Call{"GetArrayLength", array});
    return static_cast<jsize>(fake(array)->bytes.size());
}

void JNICALL releaseByteArrayElements(JNIEnv*, jbyteArray array, jbyte* elements, jint mode) {
    Call call{"ReleaseByteArrayElements", array, elements};
    call.mode = mode;
    recorded.push_back(call);
    FakeArray* a = fake(array);
    for (auto it = a->copies.begin(); it != a->copies.end(); ++it) {
        if (it->get() != elements) continue;
        if ((mode == 0 || mode == JNI_COMMIT) && !a->bytes.empty())
            std::memcpy(a->bytes.data(), elements, a->bytes.size());
        if (mode != JNI_COMMIT) a->copies.erase(it);
        return;
    }
    ADD_FAILURE() << "released elements that were not handed out";
}

jstring JNICALL newStringUTF(JNIEnv*, const char* utf) {
    Call call{"NewStringUTF"};
    call.text = utf ? utf : "(null)";
    recorded.push_back(call);
    return reinterpret_cast<jstring>(&jstringToken);
}

// What Natives.link needs of the environment and the virtual machine. Nothing is recorded: the
// capture thread calls in too.
std::atomic<int> globalRefsDeleted{0};
int channelToken, classToken, methodToken;
JavaVM* fakeVm();

jclass JNICALL getObjectClass(JNIEnv*, jobject) { return reinterpret_cast<jclass>(&classToken); }
jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char*, const char*) {
    return reinterpret_cast<jmethodID>(&methodToken);
}
jint JNICALL getJavaVM(JNIEnv*, JavaVM** vm) {
    *vm = fakeVm();
    return JNI_OK;
}
jobject JNICALL newGlobalRef(JNIEnv*, jobject object) { return object; }
void JNICALL deleteGlobalRef(JNIEnv*, jobject object) {
    EXPECT_EQ(object, reinterpret_cast<jobject>(&channelToken));
    ++globalRefsDeleted;
}

// Every other entry stays null: a call of one crashes the test instead of passing unseen.
struct FakeEnv {
    JNINativeInterface_ table{};
    JNIEnv env{};
    FakeEnv() {
        table.GetByteArrayElements = getByteArrayElements;
        table.GetArrayLength = getArrayLength;
        table.ReleaseByteArrayElements = releaseByteArrayElements;
        table.NewStringUTF = newStringUTF;
        table.GetObjectClass = getObjectClass;
        table.GetMethodID = getMethodID;
        table.GetJavaVM = getJavaVM;
        table.NewGlobalRef = newGlobalRef;
        table.DeleteGlobalRef = deleteGlobalRef;
        env.functions = &table;
        recorded.clear();
    }
};

jbyteArray javaArray(FakeArray& a) { return reinterpret_cast<jbyteArray>(&a); }

// The calls that change something; GetArrayLength is a pure query and may come at any point.
std::vector<std::string> effects() {
    std::vector<std::string> names;
    for (const Call& c : recorded)
        if (c.name != "GetArrayLength") names.push_back(c.name);
    return names;
}

std::string describe(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return "[" + text + "]";
}

// Every elements pointer handed out was released once, in mode 0, with isCopy null at the get.
void expectBalanced(const FakeArray& a, const std::string& where) {
    EXPECT_TRUE(a.copies.empty()) << where << ": elements left unreleased (or released as JNI_COMMIT)";
    for (const Call& c : recorded) {
        if (c.name == "GetByteArrayElements") {
            EXPECT_TRUE(c.isCopyNull) << where << ": isCopy not null";
        }
        if (c.name == "ReleaseByteArrayElements") {
            EXPECT_EQ(c.mode, 0) << where << ": release mode";
        }
        EXPECT_EQ(c.array, static_cast<const void*>(&a)) << where << ": " << c.name << " on another array";
    }
}

// ---- The native methods, resolved from the instance ------------------------------------------

// A native method of the instance by its class's prefix and its name.
template <typename Fn>
void resolveNative(const Instance& lib, const char* prefix, const char* method, Fn& out) {
    const std::string name = std::string(prefix) + method;
    out = reinterpret_cast<Fn>(lib.symbol(name.c_str()));
    if (!out) throw std::runtime_error("library lacks " + name);
}

struct Jni {
    jint(JNICALL* sensorInit)(JNIEnv*, jclass);
    jint(JNICALL* sensorFree)(JNIEnv*, jclass);
    jlong(JNICALL* sensorOpen)(JNIEnv*, jclass, jint);
    jint(JNICALL* sensorClose)(JNIEnv*, jclass, jlong);
    jint(JNICALL* sensorGetCount)(JNIEnv*, jclass);
    jstring(JNICALL* sensorGetVersion)(JNIEnv*, jclass);
    jint(JNICALL* sensorCapture)(JNIEnv*, jclass, jlong, jbyteArray);
    jint(JNICALL* sensorGetParameter)(JNIEnv*, jclass, jlong, jint);
    jint(JNICALL* sensorSetParameter)(JNIEnv*, jclass, jlong, jint, jint);
    jint(JNICALL* sensorGetParameterEx)(JNIEnv*, jclass, jlong, jint, jbyteArray);
    jint(JNICALL* sensorSetParameterEx)(JNIEnv*, jclass, jlong, jint, jbyteArray);

    explicit Jni(const Instance& lib) {
        resolve(lib, "sensorInit", sensorInit);
        resolve(lib, "sensorFree", sensorFree);
        resolve(lib, "sensorOpen", sensorOpen);
        resolve(lib, "sensorClose", sensorClose);
        resolve(lib, "sensorGetCount", sensorGetCount);
        resolve(lib, "sensorGetVersion", sensorGetVersion);
        resolve(lib, "sensorCapture", sensorCapture);
        resolve(lib, "sensorGetParameter", sensorGetParameter);
        resolve(lib, "sensorSetParameter", sensorSetParameter);
        resolve(lib, "sensorGetParameterEx", sensorGetParameterEx);
        resolve(lib, "sensorSetParameterEx", sensorSetParameterEx);
    }

    template <typename Fn>
    static void resolve(const Instance& lib, const char* method, Fn& out) {
        resolveNative(lib, "Java_com_vessmar_QuorlynCap_", method, out);
    }
};

// The handle as the Java side must see it: sign-extended from 32 bits, or the whole pointer.
jlong expectedJava(void* handle) {
    if (sizeof(void*) == 4) return static_cast<jlong>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle)));
    return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

// A jlong that names no live handle: on 32-bit only the low half counts, so change that.
jlong madeUp(jlong handle) { return handle ^ 0x40; }

class JniTest : public ::testing::Test {
protected:
    Instance lib{{"alpha"}};
    qctest::Fixture& alpha = lib.fixture("alpha");
    Jni jni{lib};
    FakeEnv fakeEnv;
    JNIEnv* env = &fakeEnv.env;

    jlong openDevice() {
        EXPECT_EQ(jni.sensorInit(env, nullptr), 0);
        jlong handle = jni.sensorOpen(env, nullptr, 0);
        EXPECT_NE(handle, 0);
        recorded.clear();
        return handle;
    }
};

// ---- Arrays ----------------------------------------------------------------------------------

enum class ArrayCase { Null, ElementsRefused, Empty };

TEST_F(JniTest, UnusableArraysGiveInvalidParamWithoutTheLibrary) {
    const jlong live = openDevice();
    struct Method {
        const char* name;
        const char* pluginCall;   // what the fixture would log if the library passed the call on
        jint (*call)(Jni&, JNIEnv*, jlong, jbyteArray);
    };
    const Method methods[] = {
        {"sensorCapture", nullptr,
         [](Jni& j, JNIEnv* e, jlong h, jbyteArray a) { return j.sensorCapture(e, nullptr, h, a); }},
        {"sensorGetParameterEx", "sensorGetParameterEx",
         [](Jni& j, JNIEnv* e, jlong h, jbyteArray a) { return j.sensorGetParameterEx(e, nullptr, h, 7, a); }},
        {"sensorSetParameterEx", "sensorSetParameterEx",
         [](Jni& j, JNIEnv* e, jlong h, jbyteArray a) { return j.sensorSetParameterEx(e, nullptr, h, 7, a); }},
    };
    struct Case {
        ArrayCase kind;
        const char* name;
        std::vector<std::string> effects;
    };
    const Case cases[] = {
        {ArrayCase::Null, "null array", {}},
        {ArrayCase::ElementsRefused, "elements refused", {"GetByteArrayElements"}},
        {ArrayCase::Empty, "empty array", {"GetByteArrayElements", "ReleaseByteArrayElements"}},
    };
    for (const Method& m : methods) {
        for (const Case& c : cases) {
            // A made-up handle would give -110 if the library were called, a live one a plug-in call.
            for (jlong handle : {live, madeUp(live)}) {
                const std::string where =
                    std::string(m.name) + ", " + c.name + (handle == live ? ", live handle" : ", made-up handle");
                FakeArray array;
                array.refuseElements = c.kind == ArrayCase::ElementsRefused;
                if (c.kind == ArrayCase::ElementsRefused) array.bytes.assign(8, 0);
                recorded.clear();
                const int32_t pluginCallsBefore = m.pluginCall ? alpha.calls(m.pluginCall) : 0;

                jint result = m.call(jni, env, handle, c.kind == ArrayCase::Null ? nullptr : javaArray(array));

                EXPECT_EQ(result, SENSOR_ERR_INVALID_PARAM) << where;
                EXPECT_EQ(effects(), c.effects) << where << ": " << describe(effects());
                if (c.kind == ArrayCase::Null) {
                    EXPECT_TRUE(recorded.empty()) << where;
                }
                if (m.pluginCall) {
                    EXPECT_EQ(alpha.calls(m.pluginCall), pluginCallsBefore) << where;
                }
                expectBalanced(array, where);
            }
        }
    }
}

TEST_F(JniTest, Timed_CaptureWritesTheImageIntoTheArrayAndReleasesInModeZero) {
    const jlong handle = openDevice();
    const int32_t size = 16 * 8;   // the fixture's default image
    FakeArray array;
    array.bytes.assign(SENSOR_IMAGE_BUFFER_SIZE, static_cast<jbyte>(0x5A));

    jint result = SENSOR_ERR_NO_IMAGE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result == SENSOR_ERR_NO_IMAGE && std::chrono::steady_clock::now() < deadline) {
        recorded.clear();
        result = jni.sensorCapture(env, nullptr, handle, javaArray(array));
        expectBalanced(array, "polling capture");
        if (result == SENSOR_ERR_NO_IMAGE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(result, size);
    EXPECT_EQ(effects(), (std::vector<std::string>{"GetByteArrayElements", "ReleaseByteArrayElements"}));
    expectBalanced(array, "capture");
    const auto* bytes = reinterpret_cast<const uint8_t*>(array.bytes.data());
    EXPECT_GT(qctest::fixtureImageNumber(bytes, size), 0) << "the array does not hold a whole fixture image";
    EXPECT_EQ(bytes[size], 0x5A) << "written past the image";

    // The whole array length is the size: a short one is refused with nothing written.
    FakeArray shortArray;
    shortArray.bytes.assign(size - 1, static_cast<jbyte>(0x5A));
    recorded.clear();
    jint shortResult = SENSOR_ERR_NO_IMAGE;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shortResult == SENSOR_ERR_NO_IMAGE && std::chrono::steady_clock::now() < again) {
        shortResult = jni.sensorCapture(env, nullptr, handle, javaArray(shortArray));
        if (shortResult == SENSOR_ERR_NO_IMAGE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shortResult, SENSOR_ERR_BUFFER_TOO_SMALL);
    expectBalanced(shortArray, "short capture");
    EXPECT_EQ(shortArray.bytes, std::vector<jbyte>(size - 1, static_cast<jbyte>(0x5A)));
}

TEST_F(JniTest, GetParameterExGivesTheLengthOnlyWhenThePluginSucceeded) {
    const jlong handle = openDevice();
    struct Case {
        int32_t pluginResult;
        int32_t pluginLength;
        jint expected;
    };
    const Case cases[] = {{0, 4, 4}, {0, 0, 0}, {-7, 4, -7}, {-1, 0, -1}};
    for (const Case& c : cases) {
        const std::string where =
            "plug-in result " + std::to_string(c.pluginResult) + ", length " + std::to_string(c.pluginLength);
        alpha.set("paramex.result", c.pluginResult);
        alpha.set("paramex.length", c.pluginLength);
        alpha.clearLog();
        FakeArray array;
        array.bytes.assign(8, static_cast<jbyte>(0x11));
        recorded.clear();

        EXPECT_EQ(jni.sensorGetParameterEx(env, nullptr, handle, 9, javaArray(array)), c.expected) << where;

        EXPECT_EQ(effects(), (std::vector<std::string>{"GetByteArrayElements", "ReleaseByteArrayElements"})) << where;
        expectBalanced(array, where);
        // The plug-in was offered the whole array.
        EXPECT_EQ(alpha.calls(), std::vector<std::string>{"sensorGetParameterEx 1 9 8"}) << where;
        for (int32_t i = 0; i < 8; ++i) {
            const uint8_t want = i < c.pluginLength ? static_cast<uint8_t>(0xA0 + i) : 0x11;
            EXPECT_EQ(static_cast<uint8_t>(array.bytes[i]), want) << where << ", byte " << i;
        }
    }
}

TEST_F(JniTest, SetParameterExPassesTheWholeArray) {
    const jlong handle = openDevice();
    alpha.set("setparam", 5);
    alpha.clearLog();
    FakeArray array;
    array.bytes = {1, 2, 3, static_cast<jbyte>(0xFE), 0, 9};

    EXPECT_EQ(jni.sensorSetParameterEx(env, nullptr, handle, 33, javaArray(array)), 5);

    EXPECT_EQ(effects(), (std::vector<std::string>{"GetByteArrayElements", "ReleaseByteArrayElements"}));
    expectBalanced(array, "set");
    EXPECT_EQ(alpha.calls(), std::vector<std::string>{"sensorSetParameterEx 1 33 6"});
    EXPECT_EQ(alpha.lastBytes(), (std::vector<uint8_t>{1, 2, 3, 0xFE, 0, 9}));
}

// ---- Calls without arrays --------------------------------------------------------------------

TEST_F(JniTest, VersionIsOneNewStringUTF) {
    jstring version = jni.sensorGetVersion(env, nullptr);
    EXPECT_EQ(version, reinterpret_cast<jstring>(&jstringToken));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].name, "NewStringUTF");
    EXPECT_EQ(recorded[0].text, QCAP_VERSION_TEXT);
}

TEST_F(JniTest, CountAsksThePluginsWithoutInitialisation) {
    alpha.set("count", 3);
    EXPECT_EQ(jni.sensorGetCount(env, nullptr), 3);
    EXPECT_EQ(alpha.calls("sensorGetCount"), 1);
    EXPECT_EQ(alpha.calls("sensorInit"), 0);
    EXPECT_TRUE(recorded.empty());
}

TEST_F(JniTest, InitFreeAndParameters) {
    EXPECT_EQ(jni.sensorInit(env, nullptr), 0);
    EXPECT_EQ(jni.sensorInit(env, nullptr), SENSOR_ERR_ALREADY_INIT);
    jlong handle = jni.sensorOpen(env, nullptr, 0);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, handle, 12), 1012);
    alpha.set("setparam", 3);
    EXPECT_EQ(jni.sensorSetParameter(env, nullptr, handle, 12, 44), 3);
    EXPECT_EQ(alpha.calls().back(), "sensorSetParameter 1 12 44");
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, 0, 12), SENSOR_ERR_INVALID_PARAM);
    EXPECT_EQ(jni.sensorFree(env, nullptr), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1) << "the release closes the open device";
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, handle, 12), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(jni.sensorOpen(env, nullptr, 0), 0) << "open after the release";
    EXPECT_TRUE(recorded.empty());
}

// ---- Handles ---------------------------------------------------------------------------------

TEST_F(JniTest, HandleRoundTrip) {
    const jlong handle = openDevice();
    // The same index opened from C gives the same handle with one more reference.
    void* native = lib.api.sensorOpen(0);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(handle, expectedJava(native));
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, handle, 5), 1005);

    EXPECT_EQ(jni.sensorClose(env, nullptr, handle), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 0) << "one reference remains";
    EXPECT_EQ(jni.sensorClose(env, nullptr, handle), 0);
    EXPECT_EQ(alpha.calls("sensorClose"), 1);
    EXPECT_EQ(jni.sensorClose(env, nullptr, handle), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(jni.sensorClose(env, nullptr, 0), SENSOR_ERR_INVALID_PARAM);
    EXPECT_TRUE(recorded.empty());
}

TEST_F(JniTest, WhichBitsOfALongCount) {
    const jlong handle = openDevice();
    const jlong madeUpLow = madeUp(handle);
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, madeUpLow, 5), SENSOR_ERR_INVALID_HANDLE);
    EXPECT_EQ(jni.sensorClose(env, nullptr, madeUpLow), SENSOR_ERR_INVALID_HANDLE);

    // Garbage in the upper half: only the low 32 bits are a 32-bit handle; on 64-bit the whole
    // long is the pointer, so the same value names nothing.
    const jlong upperGarbage = static_cast<jlong>(static_cast<uint64_t>(handle) ^ 0x5A5A5A5A00000000ULL);
    const jlong signExtended = static_cast<jlong>(static_cast<uint64_t>(handle) | 0xFFFFFFFF00000000ULL);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(jni.sensorGetParameter(env, nullptr, upperGarbage, 5), 1005);
        // What a handle with its top bit set looks like after sign extension reaches it too.
        EXPECT_EQ(jni.sensorGetParameter(env, nullptr, signExtended, 6), 1006);
        const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(handle));
        EXPECT_EQ(handle < 0, (low & 0x80000000u) != 0) << "the sign follows the top bit of the handle";
    } else {
        EXPECT_EQ(jni.sensorGetParameter(env, nullptr, upperGarbage, 5), SENSOR_ERR_INVALID_HANDLE);
        EXPECT_EQ(jni.sensorClose(env, nullptr, upperGarbage), SENSOR_ERR_INVALID_HANDLE);
        if (signExtended != handle) {
            EXPECT_EQ(jni.sensorGetParameter(env, nullptr, signExtended, 6), SENSOR_ERR_INVALID_HANDLE);
        }
    }
    EXPECT_EQ(jni.sensorGetParameter(env, nullptr, handle, 5), 1005) << "the real handle is untouched";
    EXPECT_EQ(jni.sensorClose(env, nullptr, handle), 0);
}

// ---- The package's natives: a device's images and the threads that wait for them -------------

// Every thread already has the environment, as a JVM's own threads do.
JNIEnv* vmEnv;
jint JNICALL getEnv(JavaVM*, void** env, jint) {
    *env = vmEnv;
    return JNI_OK;
}
JavaVM* fakeVm() {
    static JNIInvokeInterface_ table = [] {
        JNIInvokeInterface_ t{};
        t.GetEnv = getEnv;
        return t;
    }();
    static JavaVM vm{&table};
    return &vm;
}

struct PackageNatives {
    jlong(JNICALL* link)(JNIEnv*, jclass, jlong, jobject, jint);
    void(JNICALL* unlink)(JNIEnv*, jclass, jlong);
    jlong(JNICALL* generation)(JNIEnv*, jclass, jlong);
    jlong(JNICALL* awaitImage)(JNIEnv*, jclass, jlong, jlong, jint);

    explicit PackageNatives(const Instance& lib) {
        const char* prefix = "Java_com_vessmar_quorlyncap_Natives_";
        resolveNative(lib, prefix, "link", link);
        resolveNative(lib, prefix, "unlink", unlink);
        resolveNative(lib, prefix, "generation", generation);
        resolveNative(lib, prefix, "awaitImage", awaitImage);
    }
};

// Waits for images end on the library's clock: an image wakes every waiter, the time runs out
// only when the clock has moved on by all of it, and an unlink ends every wait at once.
TEST(JniPackage, AwaitImageWakesEveryWaiterOnTheLibrarysClock) {
    Instance lib(qctest::onTestVariant({"alpha"}));
    qctest::VirtualClock clock(lib);
    auto& alpha = lib.fixture("alpha");
    PackageNatives natives(lib);
    FakeEnv fakeEnv;
    JNIEnv* env = vmEnv = &fakeEnv.env;
    globalRefsDeleted = 0;
    ASSERT_EQ(lib.api.sensorInit(), 0);
    void* handle = lib.api.sensorOpen(0);
    ASSERT_NE(handle, nullptr);
    const jlong id = natives.link(env, nullptr, expectedJava(handle), reinterpret_cast<jobject>(&channelToken), 16 * 8);
    ASSERT_GT(id, 0);
    // The capture thread held in the plug-in: an image comes only when the test lets it go.
    const int32_t inside = alpha.get("inside.now");
    alpha.set("capture.block", 1);
    ASSERT_TRUE(clock.step(qctest::kCapturePeriodMs));
    ASSERT_TRUE(alpha.waitBlocked(inside + 1));
    ASSERT_EQ(natives.generation(env, nullptr, id), 0);
    const auto await = [&](jlong seen, jint millis) {
        return [&natives, env, id, seen, millis] {
            return static_cast<int32_t>(natives.awaitImage(env, nullptr, id, seen, millis));
        };
    };

    {
        std::vector<std::unique_ptr<qctest::Background>> waiters;
        for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<qctest::Background>(await(0, 60000)));
        ASSERT_TRUE(clock.waiting(3, 1000, 60000));
        alpha.release(1);
        for (auto& waiter : waiters) {
            ASSERT_TRUE(waiter->finishes()) << "a waiter missed the image";
            EXPECT_EQ(waiter->result(), 1);
        }
    }
    // From here the capture thread waits for its period; once the clock passes it, it is held in
    // the plug-in again, and no image comes.

    {
        qctest::Background waiter(await(1, 5000));
        ASSERT_TRUE(clock.waiting(1, 4000, 5000));
        clock.advance(4999);
        EXPECT_TRUE(clock.waiting(1, 0, 1)) << "the wait ended before its time on the clock";
        EXPECT_FALSE(waiter.done());
        clock.advance(1);
        ASSERT_TRUE(waiter.finishes());
        EXPECT_EQ(waiter.result(), 1) << "timed out: the images so far";
    }

    {
        qctest::Background first(await(1, 60000)), second(await(1, 60000));
        ASSERT_TRUE(clock.waiting(2, 1000, 60000));
        natives.unlink(env, nullptr, id);
        ASSERT_TRUE(first.finishes());
        ASSERT_TRUE(second.finishes());
        EXPECT_EQ(first.result(), -1);
        EXPECT_EQ(second.result(), -1);
    }
    EXPECT_EQ(globalRefsDeleted.load(), 1) << "the last waiter gives back the channel, once";
    EXPECT_EQ(natives.awaitImage(env, nullptr, id, 1, 60000), -1);
    EXPECT_EQ(natives.generation(env, nullptr, id), -1);

    alpha.set("capture.block", 0);
    alpha.release(1);
    EXPECT_EQ(qctest::runBounded(clock, qctest::kCloseBoundMs, [&] { return lib.api.sensorClose(handle); }), 0);
    EXPECT_EQ(lib.api.sensorFree(), 0);
}

}   // namespace
