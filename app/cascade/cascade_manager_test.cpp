// The title thread's messages and rendering, against the region driver's view: which picture each
// stream gets, the size limits, the shared index-0 title, font names, and the thread on the title port.
#include "app/cascade/cascade_manager.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/comm/comm_cfg.h"
#include "app/enc/capture_state.h"
#include "app/pci/pciv_test_master.h"
#include "app/pci/pciv_title_port.h"
#include "base/font/font_manager.h"
#include "base/font/font_test_util.h"
#include "platform/drivers/all/install.h"
#include "platform/drivers/core/kernel.h"
#include "platform/drivers/rgn/rgn_driver.h"
#include "platform/mcc/mcc_driver.h"

namespace {

namespace rgn = varnelle::drivers::rgn_view;
namespace fs = std::filesystem;

// Channel end stored in the slave parameters and passed to OsdTitleHandle.
constexpr uint32_t kEnd = 4;
// Port the thread tests open on chip 0 and name as the title port.
constexpr uint32_t kTitlePort = 123;

// The header length is always CASCADE_FONT_NAME_LEN; only len bytes of name are copied and the
// rest stays zero from m{}, so short names arrive NUL-padded.
PCIV_MSG_S FontMsg(const char* name, size_t len) {
    PCIV_MSG_S m{};
    m.stMsgHead.u32MsgType = CASCADE_MSG_FONT;
    m.stMsgHead.u32MsgLen = CASCADE_FONT_NAME_LEN;
    std::memcpy(m.au32Payload, name, len);
    return m;
}

// A title message for `chn` (main, sub and JPEG sizes as given).
PCIV_MSG_S TitleMsg(uint32_t chn, uint32_t index, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                    const std::string& text, uint32_t mainSize, uint32_t subSize = 0, uint32_t jpegSize = 0) {
    PCIV_MSG_S m{};
    m.stMsgHead.u32MsgType = CASCADE_MSG_TITLE;
    m.stMsgHead.u32MsgLen = sizeof(CASCADE_TITLE_MSG_S);
    CASCADE_TITLE_MSG_S t{};
    t.u32Chn = chn;
    // Bytes 0-7 hold the index and show = 1; bytes 8-15 hold x, y, width and height as 16-bit
    // values, with width and height at bytes 12 and 14; bytes 16-23 hold text colour white and
    // background black; bytes 24-27 stay zero.
    const uint32_t head[2] = {index, 1};
    const uint16_t place[4] = {x, y, w, h};
    const uint32_t colours[2] = {0xFFFFFF, 0x000000};
    std::memcpy(t.au8Title, head, 8);
    std::memcpy(t.au8Title + 8, place, 8);
    std::memcpy(t.au8Title + 16, colours, 8);
    // At most 64 bytes; a 64-byte text has no NUL inside the field.
    std::memcpy(t.szText, text.data(), std::min(text.size(), sizeof(t.szText)));
    t.astStream[0].u32Size = mainSize;
    t.astStream[1].u32Size = subSize;
    t.astStream[2].u32Size = jpegSize;
    std::memcpy(m.au32Payload, &t, sizeof(t));
    return m;
}

class CascadeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The manager is one instance for the process, so its font and channel-0 picture carry
        // over from test to test.
        s_bus = new varnelle::testing::ScopedBus;
        varnelle::drivers::InstallAll();
        varnelle::mcc::InstallMccDriver();
        // The chip's font folder under a root of this test's own.
        s_root = new varnelle::font_test::TempDir;
        ::setenv("VARNELLE_ROOT", s_root->Path().c_str(), 1);
        // Two bitmap fonts (24 and 16) and a TrueType file named DejaVuSans.ttf: the name
        // DejaVuSans selects TrueType, and other names fall back to the bitmap pair.
        const fs::path fonts = fs::path(s_root->Path()) / "data/Fonts";
        fs::create_directories(fonts);
        ASSERT_TRUE(varnelle::font_test::WriteDejaVuFont((fonts / "Font.bin").string(), 24));
        ASSERT_TRUE(varnelle::font_test::WriteDejaVuFont((fonts / "FontSmall.bin").string(), 16));
        fs::copy_file(varnelle::font_test::kDejaVu, fonts / "DejaVuSans.ttf");
    }
    static void TearDownTestSuite() {
        ::unsetenv("VARNELLE_ROOT");
        delete s_root;
        delete s_bus;
    }
    // Each test starts with four channels ready for titles and the font DejaVuSans sent, so titles
    // are not dropped for want of a font.
    void SetUp() override {
        varnelle::drivers::ResetMediaState();
        SLAVE_SYS_PARAM_S p{};
        p.u32ChnEnd = kEnd;
        SlaveStoreSysParam(&p);
        ASSERT_EQ(CaptureStateInit(), 0);
        CaptureTitleInit();
        for (uint32_t c = 0; c < kEnd; ++c) {
            CaptureStream(c, 0)->s32SizeCode = 0;
            CaptureStream(c, 1)->s32SizeCode = 3;
            CaptureTitleSetReady(c, 1);
        }
        m_mgr = CCascadeManager::instance();
        PCIV_MSG_S font = FontMsg("DejaVuSans", 10);
        ASSERT_EQ(m_mgr->HandleMessage(&font), 0);
    }
    void TearDown() override {
        CaptureResetState();
        SlaveResetSysCfg();
        varnelle::drivers::ResetMediaState();
    }
    // Region of a title on stream 0 (main) for the given channel and index; empty when none was
    // set.
    static std::optional<rgn::Region> Main(uint32_t chn, uint32_t index) {
        return rgn::Get(OsdTitleHandle(kEnd, chn, 0, index));
    }
    static varnelle::testing::ScopedBus* s_bus;
    static varnelle::font_test::TempDir* s_root;
    CCascadeManager* m_mgr = nullptr;
};
varnelle::testing::ScopedBus* CascadeTest::s_bus = nullptr;
varnelle::font_test::TempDir* CascadeTest::s_root = nullptr;

TEST_F(CascadeTest, TheStreamsSizeValueChoosesDoubleFullOrHalf) {
    struct Case {
        const char* font;
        uint32_t size;
        uint32_t w, h;
    };
    // Every case sends a 96 x 48 title: 1021 doubles it, 1020 and 401 keep it, and 400 and 0 halve
    // it unless the font is Thai.
    const Case cases[] = {
        {"DejaVuSans", 1021, 192, 96}, {"DejaVuSans", 1020, 96, 48}, {"DejaVuSans", 401, 96, 48},
        {"DejaVuSans", 400, 48, 24},   {"Thai", 400, 96, 48},        {"DejaVuSans", 0, 48, 24},
    };
    for (const Case& c : cases) {
        PCIV_MSG_S font = FontMsg(c.font, std::strlen(c.font));
        ASSERT_EQ(m_mgr->HandleMessage(&font), 0);
        // Channel 1, index 1, main size only; sub and JPEG stay 0.
        PCIV_MSG_S m = TitleMsg(1, 1, 8, 8, 96, 48, "Cam 1", c.size);
        ASSERT_EQ(m_mgr->HandleMessage(&m), 0);
        auto r = Main(1, 1);
        ASSERT_TRUE(r.has_value()) << c.font << " " << c.size;
        EXPECT_EQ(r->attr.unAttr.stOverlay.stSize.u32Width, c.w) << c.font << " " << c.size;
        EXPECT_EQ(r->attr.unAttr.stOverlay.stSize.u32Height, c.h) << c.font << " " << c.size;
        // A size value below 1 puts no title on the sub or JPEG stream.
        EXPECT_FALSE(rgn::Get(OsdTitleHandle(kEnd, 1, 1, 1)).has_value());
    }
}

TEST_F(CascadeTest, TheDoublePictureIsTheFullOneInBlocksWithTwoColoursOnly) {
    // Two NUL-separated lines with main 700 (full picture) and sub 1021 (double picture); height
    // 48 gives two bands.
    PCIV_MSG_S m = TitleMsg(2, 1, 8, 8, 96, 48, std::string("Door 2\0Hall", 11), 700, 1021);
    ASSERT_EQ(m_mgr->HandleMessage(&m), 0);
    auto full = Main(2, 1);
    auto dbl = rgn::Get(OsdTitleHandle(kEnd, 2, 1, 1));
    ASSERT_TRUE(full.has_value());
    ASSERT_TRUE(dbl.has_value());
    // Text colour 0xFFFFFF and background 0x000000 must come out as exactly two pixel values, with
    // no mixed shades.
    std::set<uint16_t> colours(full->pixels.begin(), full->pixels.end());
    EXPECT_EQ(colours, (std::set<uint16_t>{0x0000, 0x7FFF})) << "white text on black";
    // Both lines drew ink: each band of 24 rows has text colour in it.
    for (int band = 0; band < 2; ++band) {
        size_t ink = 0;
        for (int y = band * 24; y < band * 24 + 24; ++y)
            for (int x = 0; x < 96; ++x) ink += full->pixels[y * 96 + x] == 0x7FFF;
        EXPECT_GT(ink, 40u) << "band " << band;
    }
    // Four times the pixels, and each double pixel equals the full one at half its coordinates:
    // every full pixel becomes a 2 x 2 block.
    ASSERT_EQ(dbl->pixels.size(), 4 * full->pixels.size());
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 192; ++x)
            ASSERT_EQ(dbl->pixels[y * 192 + x], full->pixels[(y / 2) * 96 + x / 2]) << x << "," << y;
}

TEST_F(CascadeTest, TitlesOf8200PixelsAreRefused) {
    // 100 x 82 = 8200 is exactly the limit and refused; HandleMessage still returns 0, and only
    // the log shows the refusal.
    PCIV_MSG_S big = TitleMsg(0, 1, 0, 0, 100, 82, "x", 700);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(m_mgr->HandleMessage(&big), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("length of string out of length w:100, h:82"),
              std::string::npos);
    EXPECT_EQ(rgn::Count(), 0u);
    // Sizes whose product passes 2^31: refused too, not wrapped below the limit.
    using Size = std::pair<uint16_t, uint16_t>;
    for (const auto& [w, h] : {Size{65535, 32769}, Size{65535, 65535}, Size{32768, 65535}}) {
        PCIV_MSG_S huge = TitleMsg(0, 1, 0, 0, w, h, "x", 700);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(m_mgr->HandleMessage(&huge), 0);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("length of string out of length"), std::string::npos)
            << w << "x" << h;
    }
    EXPECT_EQ(rgn::Count(), 0u);
    // At 9 rows no band fits, so no text is drawn, yet the region is still made.
    PCIV_MSG_S ok = TitleMsg(0, 1, 0, 0, 911, 9, "x", 700);  // 8199 pixels
    ASSERT_EQ(m_mgr->HandleMessage(&ok), 0);
    auto r = Main(0, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->attr.unAttr.stOverlay.stSize.u32Width, 908u);
}

TEST_F(CascadeTest, IndexZeroOfOtherChannelsShowsWhatChannelZeroRendered) {
    // Sent before any channel-0 render in this test: refused with a log if nothing was rendered
    // earlier in the process, otherwise shown at that earlier size; the log is swallowed either
    // way.
    PCIV_MSG_S other = TitleMsg(3, 0, 0, 0, 128, 24, "before", 700);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(m_mgr->HandleMessage(&other), 0);
    ::testing::internal::GetCapturedStdout();
    // Nothing rendered for channel 0 in this process yet, or the last render's size is used.
    PCIV_MSG_S zero = TitleMsg(0, 0, 0, 0, 160, 24, "2026-12-09 12:00:00", 700);
    ASSERT_EQ(m_mgr->HandleMessage(&zero), 0);
    // Asks for 160 x 48 with other text, and gets channel 0's 160 x 24 picture.
    PCIV_MSG_S three = TitleMsg(3, 0, 16, 16, 160, 48, "ZZZZZZZZ", 700);
    ASSERT_EQ(m_mgr->HandleMessage(&three), 0);
    auto r0 = Main(0, 0), r3 = Main(3, 0);
    ASSERT_TRUE(r0.has_value());
    ASSERT_TRUE(r3.has_value());
    EXPECT_EQ(r3->attr.unAttr.stOverlay.stSize.u32Width, 160u) << "channel 0's size, not its own";
    EXPECT_EQ(r3->attr.unAttr.stOverlay.stSize.u32Height, 24u);
    EXPECT_EQ(r3->pixels, r0->pixels);
    EXPECT_EQ(r3->channels[0].second.unChnAttr.stOverlayChn.stPoint.s32X, 32) << "its own place";
}

TEST_F(CascadeTest, FontNamesAreCutAt32AndRefusedWithASlash) {
    // A slash is refused before any path is built; FontName stays as SetUp set it.
    PCIV_MSG_S slash = FontMsg("../../etc/passwd", 16);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(m_mgr->HandleMessage(&slash), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(m_mgr->FontName(), "DejaVuSans") << "the earlier choice stands";
    EXPECT_TRUE(IFontManager::IsTrueType());
    // A name filling all 32 bytes is kept whole; no such .ttf exists, so the bitmap fonts are
    // chosen.
    const std::string full32(32, 'N');
    PCIV_MSG_S longName = FontMsg(full32.c_str(), 32);
    ASSERT_EQ(m_mgr->HandleMessage(&longName), 0);
    EXPECT_EQ(std::string(m_mgr->FontName()), full32);
    EXPECT_FALSE(IFontManager::IsTrueType()) << "no such file: the bitmap fonts";
}

TEST_F(CascadeTest, ATextFieldWithoutNulEndsAtTheField) {
    // Every byte of the text field set: each line is cut at the field's end, nothing past it is read.
    PCIV_MSG_S m = TitleMsg(1, 2, 0, 0, 160, 48, std::string(64, 'W'), 700);
    ASSERT_EQ(m_mgr->HandleMessage(&m), 0);
    auto r = Main(1, 2);
    ASSERT_TRUE(r.has_value());
    size_t ink[2] = {};
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 160; ++x) ink[y / 24] += r->pixels[y * 160 + x] != 0;
    EXPECT_GT(ink[0], 0u);
    EXPECT_EQ(ink[1], 0u) << "no second line: the first took the whole field";
}

TEST_F(CascadeTest, MessagesOfAnotherTypeOrLengthAreRefused) {
    // Right type with the wrong length (119, not 120), then type 2 with the right length: both
    // return -1 and nothing is drawn.
    PCIV_MSG_S m = TitleMsg(0, 1, 0, 0, 32, 24, "x", 700);
    m.stMsgHead.u32MsgLen = 119;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m_mgr->HandleMessage(&m), -1);
    m.stMsgHead.u32MsgType = 2;
    m.stMsgHead.u32MsgLen = 120;
    EXPECT_EQ(m_mgr->HandleMessage(&m), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("HwPCIV_ReadMessage Error 2 120"),
              std::string::npos);
    EXPECT_EQ(rgn::Count(), 0u);
}

TEST_F(CascadeTest, TheThreadTakesFontAndTitleFromTheTitlePort) {
    // Fake master at the other end of the message channel; its sends reach the thread through the
    // real title port.
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    ASSERT_EQ(PCIV_OpenMsgPort(0, kTitlePort), 0);
    PCIV_SetTitlePort(kTitlePort);
    ASSERT_TRUE(m_mgr->Start());
    PCIV_MSG_S font = FontMsg("DejaVuSans", 10);
    PCIV_MSG_S title = TitleMsg(2, 3, 8, 8, 64, 24, "Gate", 700);
    // Sent length: 16 plus the payload length from the header.
    ASSERT_TRUE(master.Send(kTitlePort, &font, 16 + font.stMsgHead.u32MsgLen));
    ASSERT_TRUE(master.Send(kTitlePort, &title, 16 + title.stMsgHead.u32MsgLen));
    // Polls up to 20000 x 0.5 ms = 10 s for the title's region.
    for (int i = 0; i < 20000 && !Main(2, 3).has_value(); ++i) usleep(500);
    EXPECT_TRUE(Main(2, 3).has_value());
    // The thread is stopped and waited for, and the port unset and closed, so later tests start
    // with no reader running.
    m_mgr->Stop(true);
    PCIV_SetTitlePort(0);
    PCIV_TitlePortStop();
    PCIV_CloseMsgPort(0, kTitlePort);
}

// A burst far past the title queue's room while the title thread is busy: every slot ends with the last
// title sent for it, drawn with the font sent before it, and a notice behind the burst is not held up.
TEST_F(CascadeTest, EverySlotEndsWithTheLastTitleOfABurst) {
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    ASSERT_EQ(PCIV_OpenMsgPort(0, kTitlePort), 0);
    PCIV_SetTitlePort(kTitlePort);
    PcivMsgQueue notices("osd notice");
    // Notices of type PCIV_MSGTYPE_NOTIFY go to their own queue, so one can be taken while titles
    // wait.
    ASSERT_TRUE(PCIV_TitlePortClaim(PCIV_MSGTYPE_NOTIFY, &notices));
    PCIV_TitlePortStart();  // the title thread starts only once the burst is queued
    // Drop count before the burst; the burst must not raise it.
    const uint64_t dropped = PCIV_TitlePortDropped();
    auto send = [&](const PCIV_MSG_S& m) { return master.Send(kTitlePort, &m, 16 + m.stMsgHead.u32MsgLen); };
    struct Slot {
        uint32_t chn, index;
    };
    // Channel 0's index-0 title comes before channel 3's, which shows what channel 0 rendered.
    const Slot slots[] = {{0, 1}, {1, 1}, {2, 2}, {0, 0}, {3, 0}};
    ASSERT_TRUE(send(FontMsg("DejaVuSans", 10)));
    // 70 rounds of 5 slots make 350 titles after the font message; x carries the round number, so
    // each title's place tells it apart.
    for (uint16_t round = 0; round < 70; ++round) {
        for (const Slot& sl : slots) {
            const uint16_t w = sl.chn == 0 && sl.index == 0 ? 160 : 32;
            ASSERT_TRUE(send(TitleMsg(sl.chn, sl.index, round, 8, w, 24, "burst", 400)));
        }
    }
    // Under "Thai" a 400 size value keeps the picture unscaled (the others halve it).
    ASSERT_TRUE(send(FontMsg("Thai", 4)));
    for (const Slot& sl : slots) {
        // Final widths are 128 for channel 0 index 0 and 64 for the rest; under Thai a 400 value
        // keeps them unscaled.
        const uint16_t w = sl.chn == 0 && sl.index == 0 ? 128 : 64;
        ASSERT_TRUE(send(TitleMsg(sl.chn, sl.index, 300, 8, w, 24, "LAST", 400)));
    }
    const uint32_t word = 7;
    ASSERT_TRUE(master.SendMsg(kTitlePort, PCIV_MSGTYPE_NOTIFY, &word, 4));
    PCIV_MSG_S note;
    // Taken within 10 s while the title thread has not started, so the queued titles do not hold
    // the notice back.
    ASSERT_EQ(notices.Take(&note, 10000), 0) << "the notice waits behind the titles";
    EXPECT_EQ(PCIV_TitlePortDropped(), dropped);

    ASSERT_TRUE(m_mgr->Start());
    auto last = [&](const Slot& sl) {
        auto r = Main(sl.chn, sl.index);
        // Grid x 300 of a 704-wide picture; the burst's titles lie left of 140. A region just made is
        // attached a moment later, so it may have no channel yet.
        return r.has_value() && !r->channels.empty() &&
               r->channels[0].second.unChnAttr.stOverlayChn.stPoint.s32X >= 400;
    };
    // Channel 3 index 0 is the last title sent, so once it shows, the rest have been handled.
    for (int i = 0; i < 20000 && !last(slots[4]); ++i) usleep(500);
    for (const Slot& sl : slots) {
        auto r = Main(sl.chn, sl.index);
        ASSERT_TRUE(r.has_value()) << sl.chn << "/" << sl.index;
        EXPECT_TRUE(last(sl)) << sl.chn << "/" << sl.index << " keeps an earlier title";
        // Channel 3's index-0 title shows channel 0's 128 width, not its own 64.
        EXPECT_EQ(r->attr.unAttr.stOverlay.stSize.u32Width, sl.index == 0 ? 128u : 64u) << sl.chn << "/" << sl.index;
    }
    m_mgr->Stop(true);
    PCIV_TitlePortRelease(PCIV_MSGTYPE_NOTIFY, &notices);
    PCIV_SetTitlePort(0);
    PCIV_TitlePortStop();
    PCIV_CloseMsgPort(0, kTitlePort);
}

}  // namespace
