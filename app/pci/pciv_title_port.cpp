#include "app/pci/pciv_title_port.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "app/cascade/cascade_proto.h"
#include "app/comm/app_log.h"
#include "platform/host/clock.h"

namespace {

constexpr const char* kSrc = "../pci/pciv_msg.c";
// How long the reader waits for a message before it looks at the port word again.
constexpr int kReadSliceMs = 200;
// While the port is unknown or closed.
constexpr int kIdleMs = 50;
// After a failed read: the channel is broken, so back off instead of spinning.
constexpr int kRetryMs = 10;

struct TitlePort {
    std::mutex mutex;  // guards claims; held while a message is handed to its queue
    std::map<uint32_t, PcivMsgQueue*> claims;
    PcivMsgQueue titles{"title", 256, MergeTitleBacklog};
    std::mutex runMutex;  // guards thread and running
    std::thread thread;
    bool running = false;
    PcivStop stop;
};

TitlePort& Port() {
    static auto* p = new TitlePort;
    return *p;
}

// What the title thread makes of a message, as far as a merge needs to know.
struct TitleView {
    enum Kind { kOther, kFont, kTitle } kind = kOther;
    bool bFontTaken = false;
    std::pair<uint32_t, uint32_t> slot;  // channel, index
    unsigned streams = 0;                // bit 0 main, 1 sub, 2 JPEG
};

TitleView ViewOf(const PCIV_MSG_HEAD_S& head, const uint8_t* payload) {
    TitleView v;
    if (head.u32MsgType == CASCADE_MSG_FONT && head.u32MsgLen == CASCADE_FONT_NAME_LEN) {
        char name[CASCADE_FONT_NAME_LEN + 1] = {};
        std::memcpy(name, payload, CASCADE_FONT_NAME_LEN);
        v.kind = TitleView::kFont;
        v.bFontTaken = CascadeFontNameAccepted(name);
    } else if (head.u32MsgType == CASCADE_MSG_TITLE && head.u32MsgLen == sizeof(CASCADE_TITLE_MSG_S)) {
        CASCADE_TITLE_MSG_S m;
        std::memcpy(&m, payload, sizeof(m));
        uint32_t index;
        uint16_t w, h;
        std::memcpy(&index, m.au8Title + CASCADE_TITLE_INDEX_OFF, sizeof(index));
        std::memcpy(&w, m.au8Title + CASCADE_TITLE_WIDTH_OFF, sizeof(w));
        std::memcpy(&h, m.au8Title + CASCADE_TITLE_HEIGHT_OFF, sizeof(h));
        // Refused whatever came before: like a message of any other type.
        if (index >= CASCADE_TITLE_INDEX_NUM || uint64_t{w} * h >= CASCADE_TITLE_MAX_PIXELS) return v;
        v.kind = TitleView::kTitle;
        v.slot = {m.u32Chn, index};
        v.streams = 1u;
        if (static_cast<int32_t>(m.astStream[CASCADE_SIZE_SUB].u32Size) >= 1) v.streams |= 2u;
        if (static_cast<int32_t>(m.astStream[CASCADE_SIZE_JPEG].u32Size) >= 1) v.streams |= 4u;
    }
    return v;
}

// Caller holds tp.mutex.
void DispatchLocked(TitlePort& tp, const PCIV_MSG_S* pMsg) {
    auto it = tp.claims.find(pMsg->stMsgHead.u32MsgType);
    PcivMsgQueue* q = it != tp.claims.end() ? it->second : &tp.titles;
    q->Put(pMsg);
}

// The title port, or -1 while it is unknown or not open.
int OpenTitlePort() {
    uint32_t u32Port = PCIV_GetTitlePort();
    int port = static_cast<int>(u32Port);
    if (u32Port < PCIV_MSGPORT_MIN || u32Port > PCIV_MSGPORT_MAX || PCIV_PortFd(0, port) < 0) return -1;
    return port;
}

void ReaderLoop() {
    TitlePort& tp = Port();
    auto* pMsg = new PCIV_MSG_S;
    while (!tp.stop.Requested()) {
        int port = OpenTitlePort();
        if (port < 0) {
            PCIV_WaitReadable(tp.stop.fd(), kIdleMs, nullptr);
            continue;
        }
        int r = PCIV_WaitReadable(PCIV_PortFd(0, port), kReadSliceMs, &tp.stop);
        if (r == 0) continue;
        int s32Ret = -1;
        if (r > 0) {
            // Read and handed over under the lock: a claim never finds a message read and not yet
            // handed over.
            std::lock_guard<std::mutex> lock(tp.mutex);
            s32Ret = PCIV_ReadMsgTimeout(0, port, pMsg, 0);
            if (s32Ret == 0) DispatchLocked(tp, pMsg);
        }
        if (s32Ret != 0 && s32Ret != PCIV_MSG_TIMEOUT) PCIV_WaitReadable(tp.stop.fd(), kRetryMs, nullptr);
    }
    delete pMsg;
}

}  // namespace

size_t MergeTitleBacklog(PcivMsgQueue::Items& items, const PCIV_MSG_S* pIncoming) {
    // From the newest back, each message is judged by those after it that stay.
    std::map<std::pair<uint32_t, uint32_t>, unsigned> covered;  // streams later titles of a slot set
    bool bFontNext = false;  // the next message kept is a font that is taken
    const std::pair<uint32_t, uint32_t> kZero{0, 0};
    auto keep = [&](const TitleView& v) {
        if (v.kind == TitleView::kOther) return false;
        if (v.kind == TitleView::kFont) {
            if (bFontNext) return false;
            bFontNext = v.bFontTaken;
            return true;
        }
        unsigned& later = covered[v.slot];
        const bool bKeep = (v.streams & ~later) != 0;
        later |= v.streams;
        if (bKeep) {
            bFontNext = false;
            // It shows channel 0's index-0 picture as it stands then: what came before stays.
            if (v.slot.second == 0 && v.slot.first != 0) covered[kZero] = 0;
        }
        return bKeep;
    };
    keep(ViewOf(pIncoming->stMsgHead, reinterpret_cast<const uint8_t*>(pIncoming->au32Payload)));
    std::vector<bool> keeps(items.size());
    for (size_t i = items.size(); i-- > 0;) {
        PCIV_MSG_HEAD_S head;
        std::memcpy(&head, items[i].data(), sizeof(head));
        keeps[i] = keep(ViewOf(head, items[i].data() + sizeof(head)));
    }
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!keeps[i]) continue;
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    const size_t removed = items.size() - kept;
    items.resize(kept);
    return removed;
}

PcivMsgQueue::PcivMsgQueue(const char* pszName, size_t capacity, Merge merge)
    : m_pszName(pszName),
      m_capacity(capacity),
      m_merge(merge),
      m_readyFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

PcivMsgQueue::~PcivMsgQueue() {
    if (m_readyFd >= 0) ::close(m_readyFd);
}

bool PcivMsgQueue::Put(const PCIV_MSG_S* pMsg) {
    uint32_t len = std::min<uint32_t>(pMsg->stMsgHead.u32MsgLen, PCIV_MSG_MAXLEN);
    const auto* p = reinterpret_cast<const uint8_t*>(pMsg);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.size() >= m_capacity && m_merge != nullptr) {
            for (size_t n = m_merge(m_items, pMsg); n > 0; --n) {
                eventfd_t one;
                if (eventfd_read(m_readyFd, &one) != 0) break;
            }
        }
        if (m_items.size() >= m_capacity) {
            if (m_dropped.fetch_add(1) == 0) {
                APP_ERR_IN(kSrc, "PcivMsgQueue", "%s queue full (%zu messages): message of type %u dropped\n",
                           m_pszName, m_capacity, pMsg->stMsgHead.u32MsgType);
            }
            return false;
        }
        m_items.emplace_back(p, p + sizeof(PCIV_MSG_HEAD_S) + len);
    }
    // The count goes up after the message is in, so a taker that got a count always finds one.
    eventfd_write(m_readyFd, 1);
    return true;
}

int PcivMsgQueue::Take(PCIV_MSG_S* pMsg, int timeoutMs, const PcivStop* pStop) {
    uint64_t deadline = timeoutMs < 0 ? 0 : varnelle::host::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        if (pStop != nullptr && pStop->Requested()) return PCIV_MSG_TIMEOUT;
        eventfd_t one;
        if (eventfd_read(m_readyFd, &one) == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_items.empty()) continue;  // a count whose message a merge removed
            const std::vector<uint8_t>& item = m_items.front();
            std::memcpy(pMsg, item.data(), item.size());
            m_items.pop_front();
            return 0;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            uint64_t now = varnelle::host::MonotonicMs();
            if (now >= deadline) return PCIV_MSG_TIMEOUT;
            waitMs = static_cast<int>(deadline - now);
        }
        if (PCIV_WaitReadable(m_readyFd, waitMs, pStop) < 0) return -1;
    }
}

size_t PcivMsgQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
}

bool PCIV_TitlePortClaim(uint32_t u32Type, PcivMsgQueue* pQueue, const PcivMsgQueue* pFrom) {
    TitlePort& tp = Port();
    std::lock_guard<std::mutex> lock(tp.mutex);
    auto it = tp.claims.find(u32Type);
    if (it != tp.claims.end() && it->second != pFrom) return false;
    int dropped = 0;
    const int port = OpenTitlePort();
    if (port >= 0) {
        auto pMsg = std::make_unique<PCIV_MSG_S>();
        while (PCIV_ReadMsgTimeout(0, port, pMsg.get(), 0) == 0) {
            if (pMsg->stMsgHead.u32MsgType == u32Type) {
                ++dropped;
            } else {
                DispatchLocked(tp, pMsg.get());
            }
        }
    }
    if (dropped > 0) {
        APP_ERR_IN(kSrc, "PCIV_TitlePortClaim", "%d message(s) of type %u queued on port %d before: dropped\n", dropped,
                   u32Type, port);
    }
    tp.claims[u32Type] = pQueue;
    return true;
}

void PCIV_TitlePortRelease(uint32_t u32Type, PcivMsgQueue* pQueue) {
    TitlePort& tp = Port();
    std::lock_guard<std::mutex> lock(tp.mutex);
    auto it = tp.claims.find(u32Type);
    if (it != tp.claims.end() && it->second == pQueue) tp.claims.erase(it);
}

int HwPCIV_ReadMessageTimeout(PCIV_MSG_S* pMsg, int timeoutMs, const PcivStop* pStop) {
    uint32_t port = PCIV_GetTitlePort();
    if (port == 0 || pMsg == nullptr) return -1;
    if (port > PCIV_MSGPORT_MAX || port < PCIV_MSGPORT_MIN) {
        APP_ERR_IN(kSrc, "HwPCIV_ReadMessage", "invalid pci msg port(%d,%d)!\n", 0, static_cast<int>(port));
        return -1;
    }
    if (PCIV_PortFd(0, static_cast<int>(port)) < 0) {
        APP_ERR_IN(kSrc, "HwPCIV_ReadMessage", "you should open msg port before read message s32Port %d!\n",
                   static_cast<int>(port));
        return -1;
    }
    PCIV_TitlePortStart();
    return Port().titles.Take(pMsg, timeoutMs, pStop);
}

int HwPCIV_ReadMessage(PCIV_MSG_S* pMsg) {
    return HwPCIV_ReadMessageTimeout(pMsg, -1, nullptr);
}

void PCIV_TitlePortStart() {
    TitlePort& tp = Port();
    std::lock_guard<std::mutex> lock(tp.runMutex);
    if (tp.running) return;
    tp.stop.Reset();
    tp.thread = std::thread(ReaderLoop);
    tp.running = true;
}

void PCIV_TitlePortStop() {
    TitlePort& tp = Port();
    std::lock_guard<std::mutex> lock(tp.runMutex);
    if (!tp.running) return;
    tp.stop.Request();
    tp.thread.join();
    tp.running = false;
}

uint64_t PCIV_TitlePortDropped() {
    return Port().titles.Dropped();
}
