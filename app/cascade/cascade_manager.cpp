/*
 * Runs a thread that reads messages from the title port and turns them into OSD titles on each
 * capture stream. A font message picks the font files. A title message is checked, its text drawn
 * band by band with that font, converted to a 16-bit picture in its colours and scaled to double
 * and half size. Each stream then gets one of the three pictures, chosen by the size value the
 * master sent for it. Index-0 titles share one kept set of buffers: channel 0 renders into them,
 * and every other channel shows that picture at channel 0's size; titles are dropped until a font
 * name has been accepted.
 */
#include "app/cascade/cascade_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "app/cascade/title_bitmap.h"
#include "app/comm/app_log.h"
#include "app/pci/pciv_title_port.h"
#include "base/file.h"
#include "base/font/font_manager.h"
#include "base/packet.h"

namespace {

// Source name given to every log line of this file.
constexpr const char* kSrc = "../Media/CascadeManager.cpp";
// A read waits this long for a title before it looks at the loop flag again.
constexpr int kReadWaitMs = 1000;
// While the title port is not set up every read fails at once: the poll backs off to this.
constexpr int kMaxBackoffMs = 50;

// Breaks the build if the OSD title record and the wire title record disagree on the index count
// or on the offsets of index, width and height.
static_assert(CASCADE_TITLE_INDEX_NUM == OSD_TITLE_INDEX_NUM);
static_assert(offsetof(OSD_TITLE_S, u32Index) == CASCADE_TITLE_INDEX_OFF &&
              offsetof(OSD_TITLE_S, u16Width) == CASCADE_TITLE_WIDTH_OFF &&
              offsetof(OSD_TITLE_S, u16Height) == CASCADE_TITLE_HEIGHT_OFF);

// Slots of a Buffers set; BufferSizes, GetBuffers, KeepBuffers and setTitle all index the four
// packets by these.
enum { BUF_TEXT = 0, BUF_PIC = 1, BUF_DOUBLE = 2, BUF_HALF = 3 };

// Bytes of each buffer for a w x h title. The text bitmap takes at least one band, which the renderer
// fills even for a shorter title; the pictures are 16-bit, the double one four times as large.
void BufferSizes(int w, int h, uint32_t au32Size[4]) {
    // Both dimensions are raised to at least 1, so a 0 x 0 title still asks for non-empty packets.
    const uint32_t stride = static_cast<uint32_t>(std::max(1, TitleTextStride(w)));
    // Example for 96 x 48: picture 2 * 96 * 48 = 9216 bytes, double 36864, half 9216 (sized like
    // the full one), text stride * 48.
    const uint32_t pic = 2u * static_cast<uint32_t>(std::max(1, w)) * static_cast<uint32_t>(std::max(1, h));
    au32Size[BUF_TEXT] = stride * static_cast<uint32_t>(std::max(CASCADE_TITLE_BAND, h));
    au32Size[BUF_PIC] = pic;
    au32Size[BUF_DOUBLE] = 4 * pic;
    au32Size[BUF_HALF] = pic;
}

// Views a packet's memory as 16-bit pixels for the conversion and scaling calls.
uint16_t* Pixels(CPacket* p) {
    return reinterpret_cast<uint16_t*>(p->GetBuffer());
}

// Tolerates a missing packet: another channel's index-0 title may pass on kept slots that were
// never filled, and then hands on a null bitmap.
const uint8_t* Bytes(CPacket* p) {
    return p != nullptr ? p->GetBuffer() : nullptr;
}

}  // namespace

// m_stMsg is the one receive buffer the thread reads into; it starts zeroed.
CCascadeManager::CCascadeManager() : CThread("CCascadeManager", 0, 0, 0) {
    std::memset(&m_stMsg, 0, sizeof(m_stMsg));
}

// Gives the kept index-0 buffers back to the packet manager.
CCascadeManager::~CCascadeManager() {
    ReleaseBuffers(&m_kept);
}

CCascadeManager* CCascadeManager::instance() {
    // Created on the first call and not deleted here; the function-local static makes that
    // creation happen once even with concurrent first callers.
    static CCascadeManager* s = new CCascadeManager;
    return s;
}

void CCascadeManager::StartTitleThread() {
    instance()->Start();
}

bool CCascadeManager::Start() {
    // The stop request is cleared before the thread exists, so a Start after Stop does not hand
    // the new reads a stop that is already set.
    m_stop.Reset();
    return CreateThread();
}

void CCascadeManager::Stop(bool bWait) {
    if (IsThreadOver() && !bWait) return;
    m_stop.Request();
    DestroyThread(bWait);
}

void CCascadeManager::ThreadProc() {
    usleep(6000);
    int backoffMs = 1;
    // Each read waits at most kReadWaitMs, so an ended thread is noticed within about a second
    // even when no title comes.
    while (!IsThreadOver()) {
        int ret = HwPCIV_ReadMessageTimeout(&m_stMsg, kReadWaitMs, &m_stop);
        if (ret == PCIV_MSG_TIMEOUT) continue;
        if (ret < 0) {
            // No title port yet (or a broken read): every read fails at once, so wait a little longer
            // each time instead of spinning.
            usleep(static_cast<useconds_t>(backoffMs) * 1000);
            // Consecutive failures sleep 1, 2, 4, 8, 16 and 32 ms, then 50 ms each until a read
            // succeeds; a timeout leaves the delay as it is.
            backoffMs = std::min(kMaxBackoffMs, 2 * backoffMs);
            continue;
        }
        backoffMs = 1;
        // Messages are handled on this thread in arrival order, so a font message applies to every
        // title read after it.
        HandleMessage(&m_stMsg);
    }
}

void CCascadeManager::TakeFontName(const uint8_t* pu8Name) {
    char name[CASCADE_FONT_NAME_LEN + 1];
    // The payload is exactly CASCADE_FONT_NAME_LEN bytes, since HandleMessage checks the length,
    // so copying all of them stays inside it.
    std::memcpy(name, pu8Name, CASCADE_FONT_NAME_LEN);
    name[CASCADE_FONT_NAME_LEN] = '\0';  // a name of all 32 characters has no NUL of its own
    // A refused name leaves the earlier font name and m_bFont as they were.
    if (!CascadeFontNameAccepted(name)) {
        APP_ERR_SHORT(kSrc, "font name %s refused\n", name);
        return;
    }
    std::memcpy(m_szFontName, name, sizeof(name));
    m_bFont = true;
    // Room for folder, slash, the 32-byte name, ".ttf" and NUL: 11 + 1 + 32 + 4 + 1 = 49 of 64
    // bytes.
    char path[CASCADE_FONT_NAME_LEN + 32];
    std::snprintf(path, sizeof(path), "%s/%s.ttf", "/data/Fonts", m_szFontName);
    // A name with a .ttf file in the folder uses it for both sizes; any other name falls back to
    // the two bitmap font files, yet still counts as a chosen font.
    if (CFile::Access(path, 0)) {
        IFontManager::SetFontFile(path, path);
    } else {
        IFontManager::SetFontFile("/data/Fonts/Font.bin", "/data/Fonts/FontSmall.bin");
    }
}

int CCascadeManager::HandleMessage(const PCIV_MSG_S* pMsg) {
    // Type and length must both match exactly: type 1 with length 119, or any type-2 message, ends
    // in the error log and -1.
    const uint32_t type = pMsg->stMsgHead.u32MsgType, len = pMsg->stMsgHead.u32MsgLen;
    const auto* p = reinterpret_cast<const uint8_t*>(pMsg->au32Payload);
    if (type == CASCADE_MSG_FONT && len == CASCADE_FONT_NAME_LEN) {
        TakeFontName(p);
        return 0;
    }
    if (type == CASCADE_MSG_TITLE && len == sizeof(CASCADE_TITLE_MSG_S)) {
        // Titles wait for a font: until the master names one nothing would say which to draw with.
        if (!m_bFont) return 0;
        CASCADE_TITLE_MSG_S stMsg;
        std::memcpy(&stMsg, p, sizeof(stMsg));
        OSD_TITLE_S stTitle;
        OsdTitleFromWire(stMsg.au8Title, nullptr, &stTitle);
        uint32_t au32Size[CASCADE_SIZE_NUM];
        for (int i = 0; i < CASCADE_SIZE_NUM; ++i) au32Size[i] = stMsg.astStream[i].u32Size;
        // setTitle's result is not passed on: a refused or failed title still returns 0 from here.
        setTitle(static_cast<int32_t>(stMsg.u32Chn), &stTitle, stMsg.szText, sizeof(stMsg.szText), au32Size);
        return 0;
    }
    APP_ERR_SHORT(kSrc, "HwPCIV_ReadMessage Error %d %d", static_cast<int>(type), static_cast<int>(len));
    return -1;
}

// On success all four packets are held and zeroed to the sizes BufferSizes gave; at the first
// failed request the packets got so far are released and false is returned.
bool CCascadeManager::GetBuffers(int w, int h, Buffers* pBuf) {
    uint32_t au32Size[4];
    BufferSizes(w, h, au32Size);
    for (int i = 0; i < 4; ++i) {
        pBuf->apPacket[i] = CPacketManager::instance()->GetPacket(au32Size[i]);
        if (pBuf->apPacket[i] == nullptr) {
            ReleaseBuffers(pBuf);
            return false;
        }
        std::memset(pBuf->apPacket[i]->GetBuffer(), 0, au32Size[i]);
    }
    return true;
}

void CCascadeManager::ReleaseBuffers(Buffers* pBuf) {
    // Each slot is nulled after release, so a second call, or the destructor after KeepBuffers,
    // releases nothing twice.
    for (CPacket*& p : pBuf->apPacket) {
        if (p != nullptr) p->Release();
        p = nullptr;
    }
}

// Keeps the index-0 set when every packet is at least as large as a w x h title needs, e.g. a kept
// 160 x 24 set serves a later 128 x 24 title; otherwise all four are replaced.
bool CCascadeManager::KeepBuffers(int w, int h) {
    uint32_t au32Size[4];
    BufferSizes(w, h, au32Size);
    bool bFits = true;
    for (int i = 0; i < 4; ++i)
        bFits = bFits && m_kept.apPacket[i] != nullptr && m_kept.apPacket[i]->GetSize() >= au32Size[i];
    if (bFits) return true;
    ReleaseBuffers(&m_kept);
    // The kept size drops to 0 before allocating, so if allocation fails other channels see no
    // channel-0 title rather than a size the buffers never held.
    m_keptW = m_keptH = 0;
    return GetBuffers(w, h, &m_kept);
}

int CCascadeManager::setTitle(int32_t s32Chn, const OSD_TITLE_S* pstTitle, const char* pszText,
                              size_t textLen, const uint32_t au32Size[CASCADE_SIZE_NUM]) {
    if (pstTitle == nullptr || au32Size == nullptr) return -1;
    const uint32_t index = pstTitle->u32Index;
    int w = pstTitle->u16Width, h = pstTitle->u16Height;
    if (index >= OSD_TITLE_INDEX_NUM) {
        APP_ERR_SHORT(kSrc, "the index is %d, out of range(%d)", static_cast<int>(index),
                      OSD_TITLE_INDEX_NUM);
        return -1;
    }
    // The master's 16-bit sizes multiply past an int.
    if (static_cast<int64_t>(w) * h >= CASCADE_TITLE_MAX_PIXELS) {
        // Example: 100 x 82 = 8200 is refused and 911 x 9 = 8199 passes; 65535 x 65535 is
        // multiplied in 64 bits and refused instead of wrapping.
        APP_ERR_SHORT(kSrc, " length of string out of length w:%d, h:%d", w, h);
        return -1;
    }
    if (pszText == nullptr) {
        // Only an index-0 title logs a missing text; other indexes fail silently.
        if (index == 0) APP_ERR_SHORT(kSrc, "str is NULL");
        return -1;
    }
    const FontSize stFont{CASCADE_TITLE_BAND, CASCADE_TITLE_BAND};
    IFontManager* pFont = IFontManager::instance();
    // A line of the text field: at most the field's bytes, cut at its end when it has no NUL there.
    char line[CASCADE_TITLE_TEXT_LEN + 1];
    // Copies at most textLen - off bytes, and at most 64, NUL-terminates and returns the line's
    // length. Example: the field "Door 2\0Hall" gives "Door 2" (6) at offset 0 and "Hall" at
    // offset 7; a field of 64 'W's gives all 64 at offset 0.
    auto lineAt = [&](size_t off) {
        const size_t n = std::min(textLen - off, sizeof(line) - 1);
        std::memcpy(line, pszText + off, n);
        line[n] = '\0';
        return std::strlen(line);
    };

    Buffers stLocal;
    Buffers* pBuf = &stLocal;
    bool bRender = true;
    if (index == 0) {
        if (s32Chn == 0) {
            if (!KeepBuffers(w, h)) {
                APP_ERR_SHORT(kSrc, "get packet error ");
                return -1;
            }
            uint32_t au32Buf[4];
            BufferSizes(w, h, au32Buf);
            // The kept buffers may still hold a larger earlier title, so all four are cleared to
            // this title's sizes before drawing.
            for (int i = 0; i < 4; ++i) std::memset(m_kept.apPacket[i]->GetBuffer(), 0, au32Buf[i]);
            // Only the field's first line is drawn, into the first band, whatever the height.
            lineAt(0);
            int width = w;
            pFont->TextToBitmap(m_kept.apPacket[BUF_TEXT]->GetBuffer(), width, CASCADE_TITLE_BAND, line,
                                &stFont);
            // Recorded only after rendering; this is the size other channels' index-0 titles will
            // use.
            m_keptW = w;
            m_keptH = h;
        } else {
            // Other channels show channel 0's picture as it was rendered, at the size it was rendered:
            // their own width and height could be larger than those buffers.
            bRender = false;
            // A hidden title (u32Show 0) goes on even with nothing rendered yet: w and h are then
            // 0, nothing is converted, and the streams get the kept slots as they are.
            if (m_keptW == 0 && pstTitle->u32Show != 0) {
                APP_ERR_SHORT(kSrc, "channel %d: no title rendered for channel 0 yet",
                              static_cast<int>(s32Chn));
                return -1;
            }
            w = m_keptW;
            h = m_keptH;
        }
        pBuf = &m_kept;
    } else {
        if (!GetBuffers(w, h, &stLocal)) {
            APP_ERR_SHORT(kSrc, "get packet error ");
            return -1;
        }
        const int stride = TitleTextStride(w);
        size_t off = 0;
        // One line per 24-row band: h = 48 gives two bands and h = 9 none, so a title under 24
        // rows gets no text. Each line moves off past its NUL; once off reaches textLen the
        // remaining bands stay blank.
        for (int i = 0; i < h / CASCADE_TITLE_BAND && off < textLen; ++i) {
            off += lineAt(off) + 1;
            int width = w;
            uint8_t* band = stLocal.apPacket[BUF_TEXT]->GetBuffer() +
                            static_cast<size_t>(i) * stride * CASCADE_TITLE_BAND;
            pFont->TextToBitmap(band, width, CASCADE_TITLE_BAND, line, &stFont);
        }
    }

    // stRec keeps the master's index, place and colours; only size and bitmap change per stream.
    OSD_TITLE_S stRec = *pstTitle;
    // Skipped for other channels' index 0, whose pictures channel 0 made, and for a 0-sized title.
    if (bRender && w >= 1 && h >= 1) {
        uint16_t* pic = Pixels(pBuf->apPacket[BUF_PIC]);
        TitleBitmapTo1555(pBuf->apPacket[BUF_TEXT]->GetBuffer(), w, h, pstTitle->u32TextColor,
                          pstTitle->u32BgColor, pic);
        TitleScale(pic, w, h, 2 * w, 2 * h, Pixels(pBuf->apPacket[BUF_DOUBLE]));
        // Integer halves: a 911 x 9 title scales to 455 x 4.
        TitleScale(pic, w, h, w / 2, h / 2, Pixels(pBuf->apPacket[BUF_HALF]));
    }
    // The i-th size value's title goes to stream kStream[i].
    static const uint32_t kStream[CASCADE_SIZE_NUM] = {0, 1, 4};
    const bool bThai = std::strcmp(m_szFontName, "Thai") == 0;
    int sum = 0;
    for (int i = 0; i < CASCADE_SIZE_NUM; ++i) {
        const int32_t size = static_cast<int32_t>(au32Size[i]);
        // The main stream always gets a title; sub and JPEG only when their size value is at least
        // 1. A value of 2^31 or more is negative after the cast and counts as below 1.
        if (i != CASCADE_SIZE_MAIN && size < 1) continue;
        // Example for a 96 x 48 title: 1021 gives 192 x 96 from the double picture, 1020 or 401
        // the full 96 x 48, 400 or 0 the half 48 x 24, and 400 under the font name "Thai" the full
        // 96 x 48.
        if (size > 1020) {
            stRec.u16Width = static_cast<uint16_t>(2 * w);
            stRec.u16Height = static_cast<uint16_t>(2 * h);
            stRec.pu8Bitmap = Bytes(pBuf->apPacket[BUF_DOUBLE]);
        } else if (size <= 400 && !bThai) {
            stRec.u16Width = static_cast<uint16_t>(w / 2);
            stRec.u16Height = static_cast<uint16_t>(h / 2);
            stRec.pu8Bitmap = Bytes(pBuf->apPacket[BUF_HALF]);
        } else {
            stRec.u16Width = static_cast<uint16_t>(w);
            stRec.u16Height = static_cast<uint16_t>(h);
            stRec.pu8Bitmap = Bytes(pBuf->apPacket[BUF_PIC]);
        }
        // The return values of all streams set are added up and returned.
        sum += CaptureSetTitleV2(static_cast<uint32_t>(s32Chn), kStream[i], &stRec);
    }
    // Index-0 buffers stay in m_kept for later titles; a local set is given back once every stream
    // has been set.
    if (index != 0) ReleaseBuffers(&stLocal);
    return sum;
}
