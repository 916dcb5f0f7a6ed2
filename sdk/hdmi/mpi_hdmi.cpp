/*
 * Implements the HDMI MPI calls for output 0 over the /dev/hdmi driver through one process-wide
 * HdmiModule. Each request first passes Check, which validates the id and the pointer in the order
 * its Checks value gives, opens and binds the device lazily, and requires the output to be open;
 * the request is then sent under the module's mutex. Init registers the event callback and starts
 * a poll thread that asks the driver for events and delivers them; DeInit stops that thread and
 * resets the module. Open and Start set the state flags that Close, Stop, Check and the poll
 * thread read, so most requests fail until Open succeeds.
 */
#include "sdk/hdmi/mpi_hdmi.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/dev/dev.h"
#include "sdk/common/mk_debug.h"
#include "sdk/common/mk_dev.h"

namespace dev = varnelle::dev;

namespace {

// The poll thread waits 100 ms between looks while the output is closed, and 80 ms after every
// event request, whether or not it delivered one.
constexpr useconds_t kClosedPollUs = 100000;
constexpr useconds_t kEventPollUs = 80000;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct HdmiModule {
    mk::DevSlot fd;  // bound to output 0
    // Serialises the requests to the output. Made with the module, never destroyed, so calls before
    // Init or after DeInit lock a live mutex.
    std::mutex mutex;
    // Set up by Init, cleared by DeInit; guarded by `mutex` where written, read by the poll thread.
    std::atomic<bool> initialised{false};
    // The poll thread reads these without the mutex, hence atomics; priv is passed to every
    // delivered event.
    std::atomic<HDMI_CALLBACK> callback{nullptr};
    std::atomic<MK_VOID*> priv{nullptr};
    // Recorded by Init and reset by DeInit; nothing else here reads it.
    MK_U32 mode = 0;
    // The id the driver returned at Init; event requests carry it, and an event with another id is
    // logged rather than delivered.
    std::atomic<MK_U32> callbackId{0};
    // The poll thread, and the stop flag of that one thread: a thread that DeInit cannot join, as DeInit
    // was called from its own callback, must still end though the next Init starts another.
    pthread_t thread{};
    // Tells DeInit whether `thread` still has to be joined or detached.
    bool threadStarted = false;
    // Shared with the thread, which keeps its own copy, so DeInit's reset does not free the flag
    // the thread still reads.
    StopFlag stop;
    // The output's state block.
    std::atomic<bool> open{false};
    std::atomic<bool> started{false};
};

HdmiModule& Hdmi() {
    static auto* m = new HdmiModule;  // never destroyed: the poll thread may outlive static destruction
    return *m;
}

// The lazy open and bind: the descriptor, or -1 after the failure's message.
int OpenHdmi() {
    // Only an open failure prints here; the other outcomes return as they are.
    switch (Hdmi().fd.Ensure("/dev/hdmi", O_RDONLY, mk::hdmi::kBind, HDMI_ID_0)) {
        case mk::DevSlot::kReady: return Hdmi().fd.fd();
        case mk::DevSlot::kOpenFailed: std::perror("open hdmi device error!\n"); return -1;
        case mk::DevSlot::kBindFailed: return -1;
    }
    // Reached only if Ensure returns a value outside the three cases.
    return -1;
}

// Traces at the caller's site, so the log names the public call, not this helper.
MK_S32 BadId(const mk::TraceSite& site, HDMI_ID_E id) {
    MK_TRACE_AT(site, "HdmiId %d is invalid.\n", static_cast<int>(id));
    return MK_ERR_HDMI_INVALID_ID;
}

MK_S32 NullPtr(const mk::TraceSite& site) {
    MK_TRACE_AT(site, "ptr is NULL.\n");
    return MK_ERR_HDMI_NULL_PTR;
}

// Unlike the two helpers above, this prints with no trace site.
MK_S32 NotOpen() {
    std::printf("HDMI not open!\n");
    return MK_ERR_HDMI_NOT_OPEN;
}

// One request to the open output, under the mutex.
MK_S32 Locked(unsigned long request, void* arg) {
    // Every request made through here is serialised; the poll thread's event request does not take
    // this mutex.
    std::lock_guard<std::mutex> lock(Hdmi().mutex);
    return dev::Ioctl(Hdmi().fd.fd(), request, arg);
}

// The checks in their order and the request; `record` may be null only for forms without one.
enum class Checks { kNullIdOpen, kIdNullOpen, kIdOpen, kOpen };

// Runs the checks in their order, the lazy open among them: 0 when the request may go.
MK_S32 Check(const mk::TraceSite& site, Checks checks, HDMI_ID_E id, const void* record) {
    // Under kNullIdOpen a null record with id 1 gives NULL_PTR, while kIdNullOpen gives INVALID_ID
    // for the same call.
    if (checks == Checks::kNullIdOpen && record == nullptr) return NullPtr(site);
    if (checks != Checks::kOpen && id != HDMI_ID_0) return BadId(site, id);
    // The lazy open comes before kIdNullOpen's pointer check, so such a call with a null record
    // still opens the device.
    if (OpenHdmi() < 0) return MK_ERR_HDMI_NOT_OPEN;
    if (checks == Checks::kIdNullOpen && record == nullptr) return NullPtr(site);
    // The flag is read without the mutex; PlayStus reads it again under the lock.
    if (!Hdmi().open) return NotOpen();
    return MK_SUCCESS;
}

template <typename T>
MK_S32 Call(const mk::TraceSite& site, Checks checks, HDMI_ID_E id, unsigned long request, T* record) {
    MK_S32 ret = Check(site, checks, id, record);
    if (ret != MK_SUCCESS) return ret;
    if constexpr (std::is_void_v<T>) {
        return Locked(request, nullptr);
    } else if constexpr (std::is_const_v<T>) {
        // The driver writes its answer back into the record: never into the caller's read-only one.
        std::remove_const_t<T> copy = *record;
        return Locked(request, &copy);
    } else {
        return Locked(request, record);
    }
}

void* PollEvents(void* arg) {
    HdmiModule& m = Hdmi();
    // Takes ownership of the heap StopFlag that Init made and frees it, keeping only the shared
    // pointer, so the flag lives as long as this thread.
    const StopFlag stop = *std::unique_ptr<StopFlag>(static_cast<StopFlag*>(arg));
    while (!*stop) {
        // While the output is closed, the driver is not asked for events.
        if (!m.open) {
            usleep(kClosedPollUs);
            continue;
        }
        HDMI_EVENT_REQ_S ev{0, 0, m.callbackId.load()};
        // Any failure of the event request is treated as no event.
        if (dev::Ioctl(m.fd.fd(), mk::hdmi::kPollEvent, &ev) != MK_SUCCESS) {
            usleep(kEventPollUs);
            continue;
        }
        std::fprintf(stderr, "[Func]:%s [Line]:%d [Info]:HDMI EVENT TYPE:0x%x\n", "MK_MPI_HDMI_GenEvent", 113, ev.u32Event);
        HDMI_CALLBACK cb = m.callback.load();
        // An event is delivered only while the output is still open and a callback is registered.
        if (cb != nullptr && m.open) {
            if (ev.u32CallbackId != m.callbackId.load()) {
                std::fprintf(stderr, "[Func]:%s [Line]:%d [Info]:Error to get HDMI Callback:0x%x != 0x%x, event:0x%x\n",
                             "MK_MPI_HDMI_GenEvent", 120, ev.u32CallbackId, m.callbackId.load(), ev.u32Event);
            } else {
                cb(ev.u32Event, m.priv.load());
                if (*stop) break;  // DeInit from the callback: the module may already be set up afresh
            }
        }
        usleep(kEventPollUs);
    }
    return nullptr;
}

}  // namespace

// Each HDMI_CALL_ form picks the checks and which parameter is the record, using the names enHdmi,
// pstRecord and value that MK_HDMI_ARGS_* declare; BARE skips the id check and NONE sends no
// record.
#define HDMI_CALL_NID(req) Call(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, mk::hdmi::req, pstRecord)
#define HDMI_CALL_IDN(req) Call(MK_TRACE_SITE, Checks::kIdNullOpen, enHdmi, mk::hdmi::req, pstRecord)
#define HDMI_CALL_VALUE(req) Call(MK_TRACE_SITE, Checks::kIdOpen, enHdmi, mk::hdmi::req, &value)
#define HDMI_CALL_BARE(req) Call(MK_TRACE_SITE, Checks::kOpen, HDMI_ID_0, mk::hdmi::req, &value)
#define HDMI_CALL_NONE(req) Call<void>(MK_TRACE_SITE, Checks::kIdOpen, enHdmi, mk::hdmi::req, nullptr)
// Defines one MK_MPI_HDMI_<name> for each MK_HDMI_REQUESTS entry, with parameters from
// MK_HDMI_ARGS_<checks>(T) and body HDMI_CALL_<checks>(req).
#define HDMI_DEFINE(name, checks, req, T) \
    MK_S32 MK_MPI_HDMI_##name MK_HDMI_ARGS_##checks(T) { return HDMI_CALL_##checks(req); }
MK_HDMI_REQUESTS(HDMI_DEFINE)
#undef HDMI_DEFINE

MK_S32 MK_MPI_HDMI_Init(const HDMI_INIT_PARA_S* pstHdmiPara) {
    if (pstHdmiPara == nullptr) return NullPtr(MK_TRACE_SITE);
    const int fd = OpenHdmi();
    if (fd < 0) return MK_ERR_HDMI_NOT_OPEN;
    HdmiModule& m = Hdmi();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A second Init returns success and keeps the first registration, ignoring the new parameters.
    if (m.initialised) return MK_SUCCESS;
    const HDMI_CALLBACK cb = pstHdmiPara->pfnHdmiEventCallback;
    // The id travels in 32 bits; the host's function addresses do not.
    HDMI_INIT_REQ_S req{pstHdmiPara->u32Mode,
                        cb != nullptr ? static_cast<MK_U32>(reinterpret_cast<uintptr_t>(cb) + static_cast<uintptr_t>(fd)) : 0};
    // The driver answers with the id in req.u32CallbackId, and that answer is stored rather than
    // the value sent.
    MK_S32 ret = dev::Ioctl(fd, mk::hdmi::kInit, &req);
    if (ret != MK_SUCCESS) return ret;
    m.callbackId = req.u32CallbackId;
    m.callback = cb;
    m.priv = pstHdmiPara->pPrivateData;
    m.mode = pstHdmiPara->u32Mode;
    // Without a callback the module is initialised, but no thread polls for events.
    if (cb != nullptr) {
        // A fresh flag for each thread, so a thread detached earlier keeps its own flag, already
        // set.
        m.stop = std::make_shared<std::atomic<bool>>(false);
        // Once pthread_create succeeds, the thread owns this heap copy; otherwise it is freed
        // here.
        auto* arg = new StopFlag(m.stop);
        if (pthread_create(&m.thread, nullptr, PollEvents, arg) != 0) {
            delete arg;
            std::printf("HDMI event thread cannot start\n");
            // Without its thread the registration would never deliver: take it back whole.
            dev::Ioctl(fd, mk::hdmi::kDeInit, nullptr);
            m.callback = nullptr;
            m.priv = nullptr;
            m.mode = 0;
            m.callbackId = 0;
            return MK_FAILURE;
        }
        m.threadStarted = true;
    }
    // Set only after the thread has started, so a failed start leaves a later Init free to try
    // again.
    m.initialised = true;
    return MK_SUCCESS;
}

MK_S32 MK_MPI_HDMI_DeInit(void) {
    // May open and bind the device just to deinitialise it; NOT_OPEN if that fails.
    if (OpenHdmi() < 0) return MK_ERR_HDMI_NOT_OPEN;
    HdmiModule& m = Hdmi();
    if (!m.initialised) return MK_SUCCESS;
    // Set before the join, so the thread leaves its loop once its current wait or callback ends.
    if (m.stop) *m.stop = true;
    if (m.threadStarted) {
        // From the poll thread's own callback it cannot join itself: it ends when the callback returns.
        if (pthread_equal(m.thread, pthread_self())) {
            pthread_detach(m.thread);
        } else {
            pthread_join(m.thread, nullptr);
        }
        m.threadStarted = false;
    }
    // A driver error is printed, but the module is reset and success is returned anyway.
    MK_S32 ret = dev::Ioctl(m.fd.fd(), mk::hdmi::kDeInit, nullptr);
    if (ret != MK_SUCCESS) std::printf("HDMI DeInit Error:0x%x\n", static_cast<unsigned>(ret));
    std::lock_guard<std::mutex> lock(m.mutex);
    // The next call opens and binds the device again, and Open must be called again before
    // requests.
    m.fd.Close();
    m.initialised = false;
    m.callback = nullptr;
    m.priv = nullptr;
    m.mode = 0;
    m.callbackId = 0;
    m.thread = pthread_t{};
    m.stop.reset();
    m.open = false;
    m.started = false;
    return MK_SUCCESS;
}

// The id is checked before the lazy open. An already open output returns success without a
// request, and the flag is set only on driver success.
MK_S32 MK_MPI_HDMI_Open(HDMI_ID_E enHdmi) {
    if (enHdmi != HDMI_ID_0) return BadId(MK_TRACE_SITE, enHdmi);
    const int fd = OpenHdmi();
    if (fd < 0) return MK_ERR_HDMI_NOT_OPEN;
    std::lock_guard<std::mutex> lock(Hdmi().mutex);
    if (Hdmi().open) return MK_SUCCESS;
    MK_S32 ret = dev::Ioctl(fd, mk::hdmi::kOpen, nullptr);
    if (ret == MK_SUCCESS) Hdmi().open = true;
    return ret;
}

MK_S32 MK_MPI_HDMI_Close(HDMI_ID_E enHdmi) {
    if (enHdmi != HDMI_ID_0) return BadId(MK_TRACE_SITE, enHdmi);
    const int fd = OpenHdmi();
    if (fd < 0) return MK_ERR_HDMI_NOT_OPEN;
    HdmiModule& m = Hdmi();
    if (!m.open) return MK_SUCCESS;
    // A started output is stopped first, and started is cleared whatever that stop returned.
    if (m.started) {
        Locked(mk::hdmi::kStop, nullptr);
        m.started = false;
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    MK_S32 ret = dev::Ioctl(fd, mk::hdmi::kClose, nullptr);
    // open stays set if the driver refuses the close.
    if (ret == MK_SUCCESS) m.open = false;
    return ret;
}

MK_S32 MK_MPI_HDMI_Start(HDMI_ID_E enHdmi) {
    // kIdOpen makes Start need an open output; started follows only a driver success.
    MK_S32 ret = Call<void>(MK_TRACE_SITE, Checks::kIdOpen, enHdmi, mk::hdmi::kStart, nullptr);
    if (ret == MK_SUCCESS) Hdmi().started = true;
    return ret;
}

MK_S32 MK_MPI_HDMI_Stop(HDMI_ID_E enHdmi) {
    if (enHdmi != HDMI_ID_0) return BadId(MK_TRACE_SITE, enHdmi);
    if (OpenHdmi() < 0) return MK_ERR_HDMI_NOT_OPEN;
    HdmiModule& m = Hdmi();
    // A closed output gives NOT_OPEN without the NotOpen message, and stopping an output that is
    // not started is a success with no request.
    if (!m.open) return MK_ERR_HDMI_NOT_OPEN;
    if (!m.started) return MK_SUCCESS;
    MK_S32 ret = Locked(mk::hdmi::kStop, nullptr);
    if (ret == MK_SUCCESS) m.started = false;
    return ret;
}

MK_S32 MK_MPI_HDMI_GetSinkCapability(HDMI_ID_E enHdmi, HDMI_SINK_CAPABILITY_S* pstSinkCap) {
    MK_S32 ret = Check(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, pstSinkCap);
    if (ret != MK_SUCCESS) return ret;
    ret = Locked(mk::hdmi::kGetSinkCapability, pstSinkCap);
    // The record is zeroed on failure, so the caller never reads a half-filled capability.
    if (ret != MK_SUCCESS) std::memset(pstSinkCap, 0, sizeof(*pstSinkCap));
    return ret;
}

MK_S32 MK_MPI_HDMI_GetInfoFrame(HDMI_ID_E enHdmi, MK_U32 enInfoFrameType, HDMI_INFOFRAME_S* pstInfoFrame) {
    HDMI_INFOFRAME_REQ_S req{};
    req.enInfoFrameType = enInfoFrameType;
    // Checked here because Call sees &req, which is never null; the result is copied out only on
    // success.
    if (pstInfoFrame == nullptr) return NullPtr(MK_TRACE_SITE);
    MK_S32 ret = Call(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, mk::hdmi::kGetInfoFrame, &req);
    if (ret == MK_SUCCESS) *pstInfoFrame = req.stInfoFrame;
    return ret;
}

MK_S32 MK_MPI_HDMI_SetInfoFrame(HDMI_ID_E enHdmi, const HDMI_INFOFRAME_S* pstInfoFrame) {
    if (pstInfoFrame == nullptr) return NullPtr(MK_TRACE_SITE);
    HDMI_INFOFRAME_REQ_S req{};
    req.enInfoFrameType = pstInfoFrame->enInfoFrameType;
    req.stInfoFrame = *pstInfoFrame;
    // kNullIdOpen still checks the id and the open state before the filled request goes.
    return Call(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, mk::hdmi::kSetInfoFrame, &req);
}

MK_S32 MK_MPI_HDMI_GetCECCommand(HDMI_ID_E enHdmi, HDMI_CEC_CMD_S* pstCECCmd, MK_U32 u32Value) {
    if (pstCECCmd == nullptr) return NullPtr(MK_TRACE_SITE);
    HDMI_CEC_REQ_S req{};
    req.u32Value = u32Value;
    MK_S32 ret = Call(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, mk::hdmi::kGetCECCommand, &req);
    // Same pattern as GetInfoFrame: u32Value goes in, and the command comes out only on success.
    if (ret == MK_SUCCESS) *pstCECCmd = req.stCmd;
    return ret;
}

MK_S32 MK_MPI_HDMI_Force_GetEDID(HDMI_ID_E enHdmi, HDMI_EDID_S* pstEdidData) {
    MK_S32 ret = Check(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, pstEdidData);
    if (ret != MK_SUCCESS) return ret;
    // Zeroed before the request, so any field the driver leaves unset reads as zero.
    std::memset(pstEdidData, 0, sizeof(*pstEdidData));
    return Locked(mk::hdmi::kForceGetEDID, pstEdidData);
}

MK_S32 MK_MPI_HDMI_PlayStus(HDMI_ID_E enHdmi, MK_U32* pu32Stus) {
    MK_S32 ret = Check(MK_TRACE_SITE, Checks::kNullIdOpen, enHdmi, pu32Stus);
    if (ret != MK_SUCCESS) return ret;
    std::lock_guard<std::mutex> lock(Hdmi().mutex);
    // The open flag and the request are both handled under one lock, so a Close cannot land
    // between them.
    if (!Hdmi().open) return NotOpen();
    return dev::Ioctl(Hdmi().fd.fd(), mk::hdmi::kPlayStus, pu32Stus);
}

MK_S32 MK_MPI_HDMI_SetCsc(HDMI_ID_E enHdmi, const HDMI_CSC_S* pstCsc) {
    if (enHdmi != HDMI_ID_0) return BadId(MK_TRACE_SITE, enHdmi);
    return pstCsc == nullptr ? NullPtr(MK_TRACE_SITE) : MK_ERR_HDMI_CSC;
}

MK_S32 MK_MPI_HDMI_GetCsc(HDMI_ID_E enHdmi, HDMI_CSC_S* pstCsc) {
    if (enHdmi != HDMI_ID_0) return BadId(MK_TRACE_SITE, enHdmi);
    return pstCsc == nullptr ? NullPtr(MK_TRACE_SITE) : MK_ERR_HDMI_CSC;
}

MK_S32 MK_MPI_HDMI_AudioChange(HDMI_ID_E enHdmi, MK_U32 enSoundIntf, MK_U32 enSampleRate) {
    // Reports a bad id or a closed output before any attribute read.
    MK_S32 ret = Check(MK_TRACE_SITE, Checks::kIdOpen, enHdmi, nullptr);
    if (ret != MK_SUCCESS) return ret;
    HDMI_ATTR_S attr{};
    // A failed read would otherwise compare, and then write back, a record the driver never filled.
    ret = MK_MPI_HDMI_GetAttr(enHdmi, &attr);
    if (ret != MK_SUCCESS) return ret;
    // Unchanged settings return success with no request sent.
    if (attr.enSoundIntf == enSoundIntf && attr.enSampleRate == enSampleRate) return MK_SUCCESS;
    // Interfaces above 2 are refused, as are rates outside kRates, before anything is written.
    if (enSoundIntf > 2) {
        std::printf("Error input Audio interface(%d)\n", static_cast<int>(enSoundIntf));
        return MK_FAILURE;
    }
    static const MK_U32 kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    if (std::find(std::begin(kRates), std::end(kRates), enSampleRate) == std::end(kRates)) {
        std::printf("Error input Audio Frequency(%d)\n", static_cast<int>(enSampleRate));
        return MK_FAILURE;
    }
    std::printf("set HDMI Audio input chage interface(%d) samplerate(%d)\n", static_cast<int>(enSoundIntf),
                static_cast<int>(enSampleRate));
    HDMI_INFOFRAME_S frame{};
    frame.enInfoFrameType = HDMI_INFOFRAME_TYPE_AUDIO;
    frame.au32Body[0] = 2;
    std::printf("***MK_MPI_HDMI_SetInfoFrame for AUDIO Infoframe");
    (void)MK_MPI_HDMI_SetInfoFrame(enHdmi, &frame);
    // Read again so the write-back starts from the driver's current attributes, not the first
    // read.
    ret = MK_MPI_HDMI_GetAttr(enHdmi, &attr);
    if (ret != MK_SUCCESS) return ret;
    attr.bEnableAudio = 1;
    attr.enSoundIntf = enSoundIntf;
    attr.enSampleRate = enSampleRate;
    return MK_MPI_HDMI_SetAttr(enHdmi, &attr);
}
