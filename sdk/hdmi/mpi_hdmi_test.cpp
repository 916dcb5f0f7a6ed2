/*
 * Tests the HDMI MPI module against an in-process driver that a global bus environment installs
 * and registers at /dev/hdmi. SetUp clears injected faults and counters. TearDown closes output 0,
 * deinitialises and resets media state, so no test inherits module or driver state from another.
 * Each test makes public MK_MPI_HDMI_ calls and then checks the driver's side in two ways: Drv()
 * for request counts, open descriptors and injected failures, and view for the driver's stored
 * state and for pushing events. Events gathers what the registered callback receives on the
 * module's poll thread and waits for a given event with a bound.
 */
#include "sdk/hdmi/mpi_hdmi.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dev/driver.h"
#include "platform/drivers/core/kernel.h"
#include "platform/drivers/hdmi/hdmi_driver.h"
#include "sdk/common/testing/bus_environment.h"

namespace {

namespace dev = varnelle::dev;
namespace drivers = varnelle::drivers;
namespace view = varnelle::drivers::hdmi_view;

// These are the exact codes the module returns for a bad id, a null pointer, an output that is not
// open, and the CSC calls; tests compare against them whole.
constexpr MK_S32 kBadId = static_cast<MK_S32>(0xA0288002u);
constexpr MK_S32 kNull = static_cast<MK_S32>(0xA0288003u);
constexpr MK_S32 kNotOpen = static_cast<MK_S32>(0xA0288004u);
constexpr MK_S32 kCsc = static_cast<MK_S32>(0xA028800Au);

// Registered during static initialisation, so the bus and the HDMI driver exist before any test
// runs; the pointer is kept only so that the registration happens.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new mk::testing::BusEnvironment("hdmi", [] { drivers::InstallHdmiDriver(); }));

// Looks the driver up by device path on each call; tests use it to read counters and to inject
// failures.
std::shared_ptr<dev::Driver> Drv() { return dev::Registry::Find("/dev/hdmi"); }

// Events the callback saw, with a wait for a given one.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<MK_U32> seen;
    std::vector<MK_VOID*> privs;

    // It is static so that it fits HDMI_CALLBACK. priv is the Events the test passed to Init, and
    // it is recorded too, so a test can check that the module hands the same pointer back. It runs
    // on the module's thread, hence the lock and notify_all.
    static MK_VOID Callback(MK_U32 event, MK_VOID* priv) {
        Events* self = static_cast<Events*>(priv);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(event);
        self->privs.push_back(priv);
        self->cv.notify_all();
    }
    // The predicate is checked before sleeping, so an event that arrived earlier still counts.
    // Returns false only after 10 seconds without it.
    bool WaitFor(MK_U32 event) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
    }
};

class HdmiTest : public ::testing::Test {
protected:
    // Counts start from zero in each test. For example, the single kInit request expected in
    // InitSendsItsRecordOnce relies on this reset.
    void SetUp() override {
        Drv()->ClearFaults();
        Drv()->ResetCounters();
    }
    // Runs even when the test already closed or deinitialised: Close of a closed output and DeInit
    // of an uninitialised module both return success in the tests below.
    void TearDown() override {
        MK_MPI_HDMI_Close(HDMI_ID_0);
        MK_MPI_HDMI_DeInit();
        drivers::ResetMediaState();
    }
    // Fields go in record order: callback, private pointer, mode. The mode reaches the driver's
    // state unchanged (9 stays 9).
    static MK_S32 InitWith(HDMI_CALLBACK cb, void* priv = nullptr, MK_U32 mode = 3) {
        HDMI_INIT_PARA_S p{cb, priv, mode};
        return MK_MPI_HDMI_Init(&p);
    }
};

// Every call that takes the HDMI id, with valid other arguments.
std::vector<std::pair<const char*, std::function<MK_S32(HDMI_ID_E)>>> IdCalls() {
    // These are static so that the captureless lambdas below can point at objects that outlive
    // IdCalls. They are zero-initialised and shared by every call in the list.
    static HDMI_ATTR_S attr;
    static HDMI_SINK_CAPABILITY_S cap;
    static HDMI_INFOFRAME_S frame;
    static HDMI_CEC_CMD_S cmd;
    static HDMI_CEC_REQ_S cecReq;
    static HDMI_CEC_STATUS_S status;
    static HDMI_EDID_S edid;
    static HDMI_CSC_S csc;
    static MK_U32 word;
    return {
        {"Open", MK_MPI_HDMI_Open},
        {"Close", MK_MPI_HDMI_Close},
        {"Start", MK_MPI_HDMI_Start},
        {"Stop", MK_MPI_HDMI_Stop},
        {"GetSinkCapability", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetSinkCapability(id, &cap); }},
        {"GetAttr", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetAttr(id, &attr); }},
        {"SetAttr", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetAttr(id, &attr); }},
        {"GetInfoFrame", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetInfoFrame(id, 2, &frame); }},
        {"SetInfoFrame", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetInfoFrame(id, &frame); }},
        {"SetAVMute", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetAVMute(id, 1); }},
        {"GetDeepColor", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetDeepColor(id, &word); }},
        {"SetDeepColor", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetDeepColor(id, 1); }},
        {"SetxvYCCMode", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetxvYCCMode(id, 1); }},
        {"SetCECCommand", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetCECCommand(id, &cecReq); }},
        {"GetCECCommand", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetCECCommand(id, &cmd, 1); }},
        {"CECStatus", [](HDMI_ID_E id) { return MK_MPI_HDMI_CECStatus(id, &status); }},
        {"Force_GetEDID", [](HDMI_ID_E id) { return MK_MPI_HDMI_Force_GetEDID(id, &edid); }},
        {"PlayStus", [](HDMI_ID_E id) { return MK_MPI_HDMI_PlayStus(id, &word); }},
        {"CEC_Enable", MK_MPI_HDMI_CEC_Enable},
        {"CEC_Disable", MK_MPI_HDMI_CEC_Disable},
        {"SetParam", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetParam(id, &word); }},
        {"GetParam", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetParam(id, &word); }},
        {"SetCsc", [](HDMI_ID_E id) { return MK_MPI_HDMI_SetCsc(id, &csc); }},
        {"GetCsc", [](HDMI_ID_E id) { return MK_MPI_HDMI_GetCsc(id, &csc); }},
        {"AudioChange", [](HDMI_ID_E id) { return MK_MPI_HDMI_AudioChange(id, 0, 48000); }},
    };
}

// Every id call is tried with ids 1, 2 and 0xFFFFFFFF, and each must be refused with kBadId before
// the device is ever opened.
TEST_F(HdmiTest, AnIdOtherThanZeroIsRefusedAndOpensNothing) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MK_MPI_HDMI_Open(1), kBadId);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("HdmiId 1 is invalid.\n"), std::string::npos);
    for (const auto& [name, call] : IdCalls()) {
        for (HDMI_ID_E id : {1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(call(id), kBadId) << name << " " << id;
    }
    // Zero opens shows that the id is checked before the module touches the driver.
    EXPECT_EQ(Drv()->OpenCount(), 0);
    // Which of the pointer and the id is checked first.
    EXPECT_EQ(MK_MPI_HDMI_GetAttr(1, nullptr), kNull);
    EXPECT_EQ(MK_MPI_HDMI_SetAttr(1, nullptr), kBadId);
    EXPECT_EQ(MK_MPI_HDMI_SetParam(1, nullptr), kBadId);
    EXPECT_EQ(MK_MPI_HDMI_GetDeepColor(1, nullptr), kNull);
    EXPECT_EQ(MK_MPI_HDMI_SetCsc(1, nullptr), kBadId);
    EXPECT_EQ(MK_MPI_HDMI_Init(nullptr), kNull);
}

TEST_F(HdmiTest, CallsOnTheOutputNeedItOpen) {
    // The count is taken before the call, so the comparison further down shows that a refused
    // GetAttr sent no request.
    const int sent = Drv()->RequestCount(mk::hdmi::kGetAttr);
    ::testing::internal::CaptureStdout();
    HDMI_ATTR_S attr{};
    EXPECT_EQ(MK_MPI_HDMI_GetAttr(HDMI_ID_0, &attr), kNotOpen);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "HDMI not open!\n");
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kGetAttr), sent);
    for (const auto& [name, call] : IdCalls()) {
        const std::string n = name;
        // Open is what the others need. SetCsc and GetCsc do not return kNotOpen; their own
        // answers are checked after the loop.
        if (n == "Open" || n == "SetCsc" || n == "GetCsc") continue;
        // Close and Stop of a closed output have nothing to do.
        const MK_S32 want = n == "Close" ? MK_SUCCESS : kNotOpen;
        EXPECT_EQ(call(HDMI_ID_0), want) << name;
    }
    EXPECT_EQ(MK_MPI_HDMI_Request17(1), kNotOpen);
    EXPECT_EQ(MK_MPI_HDMI_Request24(1), kNotOpen);
    EXPECT_EQ(MK_MPI_HDMI_SetCsc(HDMI_ID_0, nullptr), kNull);
    // attr is reused only to give a non-null address; while closed, GetCsc answers kCsc rather
    // than kNotOpen.
    EXPECT_EQ(MK_MPI_HDMI_GetCsc(HDMI_ID_0, reinterpret_cast<HDMI_CSC_S*>(&attr)), kCsc);
}

// The first Init stores mode 9 and callback id 0. The second Init returns success but sends no
// request, so the mode stays 9. After DeInit, the driver is made to answer with a chosen id.
TEST_F(HdmiTest, InitSendsItsRecordOnceAndKeepsTheDriversId) {
    ASSERT_EQ(InitWith(nullptr, nullptr, 9), MK_SUCCESS);
    auto s = view::Get();
    EXPECT_TRUE(s->initialised);
    EXPECT_EQ(s->mode, 9u);
    EXPECT_EQ(s->callbackId, 0u) << "no callback, id 0";
    EXPECT_EQ(InitWith(nullptr, nullptr, 5), MK_SUCCESS);
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kInit), 1) << "a second init sends nothing";
    ASSERT_EQ(MK_MPI_HDMI_DeInit(), MK_SUCCESS);

    Events ev;
    // The driver answers the next Init with this value instead of its own. The event pushed
    // afterwards carries it, so its delivery shows the module matched against the driver's answer.
    view::SetInitCallbackId(0xC0FFEE);
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS);
    EXPECT_EQ(view::Get()->callbackId, 0xC0FFEEu);
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    view::PushEvent(0x10);  // carries the driver's id, which the module kept
    EXPECT_TRUE(ev.WaitFor(0x10));
}

// Both sides are cut to 32 bits before subtracting, so wraparound cancels. For example, an address
// whose low word is 0x00401000 and an id of 0x00401005 give a difference of 5, which falls inside
// [3, 4096).
TEST_F(HdmiTest, TheCallbackIdIsTheCallbacksAddressAndDescriptorCutTo32Bits) {
    Events ev;
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS);
    const auto id = view::Get()->callbackId;
    const auto addr = reinterpret_cast<uintptr_t>(&Events::Callback);
    // The id is the address plus a small descriptor number, in 32 bits.
    EXPECT_GE(static_cast<uint32_t>(id - static_cast<uint32_t>(addr)), 3u);
    EXPECT_LT(static_cast<uint32_t>(id - static_cast<uint32_t>(addr)), 4096u);
}

// The injected code comes back from Init unchanged, the driver stays uninitialised, and the next
// Init sends a fresh request, making two in all.
TEST_F(HdmiTest, ARefusedInitReturnsTheDriversCodeAndLeavesNothingBehind) {
    Drv()->FailRequest(mk::hdmi::kInit, static_cast<int>(0xA0288011u));
    Events ev;
    EXPECT_EQ(static_cast<uint32_t>(InitWith(Events::Callback, &ev)), 0xA0288011u);
    EXPECT_FALSE(view::Get()->initialised);
    ASSERT_EQ(InitWith(nullptr), MK_SUCCESS) << "a later init is made afresh";
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kInit), 2);
}

// Event 1, pushed before Open, arrives only after Open. Event 2 carries a foreign id, so it is
// logged to stderr and dropped. What the callback saw is therefore {1, 3}.
TEST_F(HdmiTest, EventsReachTheCallbackOnlyWithTheirRegistrationsId) {
    Events ev;
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS);
    view::PushEvent(1);  // waits: the output is not open yet
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    ASSERT_TRUE(ev.WaitFor(1));
    ::testing::internal::CaptureStderr();
    view::PushEvent(2, 0x1234);  // someone else's
    view::PushEvent(3);
    ASSERT_TRUE(ev.WaitFor(3));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error to get HDMI Callback:0x1234 != "), std::string::npos) << err;
    // The lock is taken because the poll thread may still be writing to seen.
    std::lock_guard<std::mutex> lock(ev.mutex);
    EXPECT_EQ(ev.seen, (std::vector<MK_U32>{1, 3}));
    EXPECT_EQ(ev.privs[0], &ev);
}

// DeInit reports success even when the driver refuses, printing the code in lowercase hex. It
// closes the descriptor, delivers no later event and marks the output closed.
TEST_F(HdmiTest, DeInitStopsTheThreadAndForgetsTheOutput) {
    Events ev;
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS);
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    ASSERT_EQ(MK_MPI_HDMI_Start(HDMI_ID_0), MK_SUCCESS);
    Drv()->FailRequest(mk::hdmi::kDeInit, static_cast<int>(0xA0288012u));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(MK_MPI_HDMI_DeInit(), MK_SUCCESS) << "whatever the driver says";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "HDMI DeInit Error:0xa0288012\n");
    EXPECT_EQ(Drv()->OpenFiles(), 0) << "the descriptor is closed";
    view::PushEvent(4);
    HDMI_ATTR_S attr{};
    EXPECT_EQ(MK_MPI_HDMI_GetAttr(HDMI_ID_0, &attr), kNotOpen) << "not open any more";
    EXPECT_EQ(MK_MPI_HDMI_DeInit(), MK_SUCCESS);
    EXPECT_EQ(Drv()->OpenFiles(), 1) << "not initialised: the descriptor is opened and left";
    std::lock_guard<std::mutex> lock(ev.mutex);
    EXPECT_TRUE(ev.seen.empty());
}

// Counts the entries under /proc/self/task, one per thread of this process.
int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A callback may call the module's functions, DeInit among them: the poll thread it runs on then ends
// when it returns, and the module can be set up again.
TEST_F(HdmiTest, DeInitFromTheCallbackEndsThePollThread) {
    // The callback calls DeInit on the poll thread itself. It stores the result under the lock
    // before notifying, so WaitFor returning means deinit is already set.
    struct Seen {
        Events ev;
        MK_S32 deinit = -1;
        static MK_VOID Callback(MK_U32 event, MK_VOID* priv) {
            Seen* self = static_cast<Seen*>(priv);
            const MK_S32 ret = MK_MPI_HDMI_DeInit();
            std::lock_guard<std::mutex> lock(self->ev.mutex);
            self->deinit = ret;
            self->ev.seen.push_back(event);
            self->ev.cv.notify_all();
        }
    };
    // The baseline is taken before any module thread exists. Three rounds show that repeated Init
    // and DeInit from the callback leave no thread behind and still allow a later Init.
    const int before = ThreadCount();
    for (MK_U32 round = 1; round <= 3; ++round) {
        Seen seen;
        ASSERT_EQ(InitWith(Seen::Callback, &seen), MK_SUCCESS) << round;
        ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS) << round;
        view::PushEvent(round);
        ASSERT_TRUE(seen.ev.WaitFor(round)) << round;
        EXPECT_EQ(seen.deinit, MK_SUCCESS) << round;
        // This is a polling wait, because a thread's entry stays listed briefly after the thread
        // returns.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ThreadCount() != before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(ThreadCount(), before) << "round " << round << ": the poll thread goes on";
        EXPECT_FALSE(view::Get()->initialised) << round;
    }
    Events ev;
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS);
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    view::PushEvent(9);
    EXPECT_TRUE(ev.WaitFor(9));
}

// Open, GetAttr, Start and Close all succeed with no Init at all, and again after DeInit, in both
// rounds.
TEST_F(HdmiTest, TheModuleWorksBeforeInitAndAfterDeInit) {
    // Its lock is not made by Init nor destroyed by DeInit.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS) << round;
        HDMI_ATTR_S attr{};
        ASSERT_EQ(MK_MPI_HDMI_GetAttr(HDMI_ID_0, &attr), MK_SUCCESS) << round;
        ASSERT_EQ(MK_MPI_HDMI_Start(HDMI_ID_0), MK_SUCCESS) << round;
        ASSERT_EQ(MK_MPI_HDMI_Close(HDMI_ID_0), MK_SUCCESS) << round;
        ASSERT_EQ(InitWith(nullptr), MK_SUCCESS);
        ASSERT_EQ(MK_MPI_HDMI_DeInit(), MK_SUCCESS);
    }
}

// Setting the default stack to 2^46 bytes makes the poll thread's creation fail inside Init. The
// defaults are restored at once, so that later threads can start.
TEST_F(HdmiTest, APollThreadThatCannotStartUndoesTheInit) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    Events ev;
    const MK_S32 ret = InitWith(Events::Callback, &ev);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    // A failed thread start returns MK_FAILURE and sends exactly one driver deinit, undoing the
    // driver's init.
    EXPECT_EQ(ret, MK_FAILURE);
    EXPECT_FALSE(view::Get()->initialised) << "the driver's init was taken back";
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kDeInit), 1);
    ASSERT_EQ(InitWith(Events::Callback, &ev), MK_SUCCESS) << "the module was left uninitialised";
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    view::PushEvent(8);
    EXPECT_TRUE(ev.WaitFor(8));
}

// In order, the cases cover a refused interface of 3, a refused rate of 44000, a rate of 0 that
// succeeds without a write, and {1, 48000} twice, where only the first call writes because nothing
// changed. They end with a refused rate of 96001.
TEST_F(HdmiTest, AudioChange) {
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    struct Case {
        MK_U32 intf, rate;
        MK_S32 want;
        bool written;
    } cases[] = {
        {3, 48000, MK_FAILURE, false}, {0, 44000, MK_FAILURE, false}, {0, 0, MK_SUCCESS, false},
        {1, 48000, MK_SUCCESS, true},  {1, 48000, MK_SUCCESS, false}, {2, 192000, MK_SUCCESS, true},
        {0, 32000, MK_SUCCESS, true},  {2, 96001, MK_FAILURE, false},
    };
    for (const Case& c : cases) {
        // Taken before each case, so the expected increase is exactly 0 or 1.
        const int sets = Drv()->RequestCount(mk::hdmi::kSetAttr);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(MK_MPI_HDMI_AudioChange(HDMI_ID_0, c.intf, c.rate), c.want) << c.intf << " " << c.rate;
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kSetAttr), sets + (c.written ? 1 : 0)) << c.intf << " " << c.rate;
        if (!c.written) continue;
        auto s = view::Get();
        EXPECT_EQ(s->attr.bEnableAudio, 1u);
        EXPECT_EQ(s->attr.enSoundIntf, c.intf);
        EXPECT_EQ(s->attr.enSampleRate, c.rate);
        // Each write also sets the audio info frame, whose first body word becomes 2.
        EXPECT_EQ(s->infoFrames[HDMI_INFOFRAME_TYPE_AUDIO].au32Body[0], 2u);
    }
    // A read that fails is returned, and nothing is written on its strength.
    Drv()->FailRequest(mk::hdmi::kGetAttr, static_cast<int>(0xA0288013u));
    const int sets = Drv()->RequestCount(mk::hdmi::kSetAttr);
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_HDMI_AudioChange(HDMI_ID_0, 1, 44100)), 0xA0288013u);
    // As the message says, this failure reaches the call's second GetAttr read. AudioChange
    // returns that read's code and writes nothing.
    Drv()->FailRequest(mk::hdmi::kGetAttr, static_cast<int>(0xA0288014u), 1, EIO, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_HDMI_AudioChange(HDMI_ID_0, 1, 44100)), 0xA0288014u) << "the second read";
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kSetAttr), sets);
}

TEST_F(HdmiTest, RecordsTravelAsTheirRequestsSay) {
    ASSERT_EQ(MK_MPI_HDMI_Open(HDMI_ID_0), MK_SUCCESS);
    // Info frames by type: sent whole, bytes 8 to 83 come back.
    HDMI_INFOFRAME_S f{};
    f.enInfoFrameType = 5;
    // Distinct values 100 to 117 make any misplaced or dropped word show in the memcmp.
    for (int i = 0; i < 18; ++i) f.au32Body[i] = 100 + i;
    ASSERT_EQ(MK_MPI_HDMI_SetInfoFrame(HDMI_ID_0, &f), MK_SUCCESS);
    HDMI_INFOFRAME_S got{};
    ASSERT_EQ(MK_MPI_HDMI_GetInfoFrame(HDMI_ID_0, 5, &got), MK_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &f, sizeof f), 0);
    // A CEC command: the value in the last word, bytes 4 to 31 back.
    HDMI_CEC_CMD_S cmd{{1, 2, 3, 4, 5, 6, 7}};
    view::PushCecCommand(cmd);
    HDMI_CEC_CMD_S gotCmd{};
    ASSERT_EQ(MK_MPI_HDMI_GetCECCommand(HDMI_ID_0, &gotCmd, 250), MK_SUCCESS);
    EXPECT_EQ(std::memcmp(&gotCmd, &cmd, sizeof cmd), 0);
    // A refused capability read leaves zeros; an EDID read starts from zeros.
    HDMI_SINK_CAPABILITY_S cap;
    // Filling with 0x77 means zeros after a refused read show that the module cleared the record;
    // word 103 checks its far end.
    std::memset(&cap, 0x77, sizeof cap);
    Drv()->FailRequest(mk::hdmi::kGetSinkCapability, static_cast<int>(0xA0288015u));
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_HDMI_GetSinkCapability(HDMI_ID_0, &cap)), 0xA0288015u);
    EXPECT_EQ(cap.bConnected, 0u);
    EXPECT_EQ(cap.au32Word[103], 0u);
    HDMI_SINK_CAPABILITY_S sink{};
    sink.bConnected = 1;
    view::SetSinkCapability(sink);
    ASSERT_EQ(MK_MPI_HDMI_GetSinkCapability(HDMI_ID_0, &cap), MK_SUCCESS);
    EXPECT_EQ(cap.bConnected, 1u);
    HDMI_EDID_S edid;
    // The same idea as above: 0x55 everywhere, so a zero in the last byte shows that the EDID
    // record was zeroed before the read.
    std::memset(&edid, 0x55, sizeof edid);
    Drv()->FailRequest(mk::hdmi::kForceGetEDID, static_cast<int>(0xA0288016u));
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_HDMI_Force_GetEDID(HDMI_ID_0, &edid)), 0xA0288016u);
    EXPECT_EQ(edid.au8Edid[511], 0);
    // Words.
    MK_U32 word = 6;
    ASSERT_EQ(MK_MPI_HDMI_SetParam(HDMI_ID_0, &word), MK_SUCCESS);
    word = 0;
    ASSERT_EQ(MK_MPI_HDMI_GetParam(HDMI_ID_0, &word), MK_SUCCESS);
    EXPECT_EQ(word, 6u);
    ASSERT_EQ(MK_MPI_HDMI_SetDeepColor(HDMI_ID_0, 2), MK_SUCCESS);
    ASSERT_EQ(MK_MPI_HDMI_GetDeepColor(HDMI_ID_0, &word), MK_SUCCESS);
    EXPECT_EQ(word, 2u);
    // Request17 stores its argument in the driver's words table under its own request number.
    ASSERT_EQ(MK_MPI_HDMI_Request17(17), MK_SUCCESS);
    EXPECT_EQ(view::Get()->words[mk::hdmi::kRequest17], 17u);
    // Play status, start, stop and close.
    ASSERT_EQ(MK_MPI_HDMI_PlayStus(HDMI_ID_0, &word), MK_SUCCESS);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(MK_MPI_HDMI_Stop(HDMI_ID_0), MK_SUCCESS);
    // An open but unstarted output stops with success and sends no request.
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kStop), 0) << "not started: nothing sent";
    ASSERT_EQ(MK_MPI_HDMI_Start(HDMI_ID_0), MK_SUCCESS);
    ASSERT_EQ(MK_MPI_HDMI_PlayStus(HDMI_ID_0, &word), MK_SUCCESS);
    EXPECT_EQ(word, 1u);
    ASSERT_EQ(MK_MPI_HDMI_Close(HDMI_ID_0), MK_SUCCESS);
    // Closing a started output sends one stop first, then leaves the output closed, so a later
    // Stop is refused.
    EXPECT_EQ(Drv()->RequestCount(mk::hdmi::kStop), 1) << "close stops a started output first";
    EXPECT_FALSE(view::Get()->open);
    EXPECT_EQ(MK_MPI_HDMI_Stop(HDMI_ID_0), kNotOpen);
}

}  // namespace
