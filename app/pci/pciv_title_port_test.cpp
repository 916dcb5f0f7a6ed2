#include "app/pci/pciv_title_port.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cascade/cascade_proto.h"
#include "app/pci/pciv_test_master.h"
#include "platform/mcc/mcc_driver.h"

namespace {

using varnelle::testing::FakeMaster;

constexpr uint32_t kTitlePort = 123;

PCIV_MSG_S Typed(uint32_t type, uint32_t word) {
    PCIV_MSG_S m{};
    m.stMsgHead.u32MsgType = type;
    m.stMsgHead.u32MsgLen = 4;
    m.au32Payload[0] = word;
    return m;
}

TEST(PcivMsgQueueTest, KeepsOrderDropsBeyondItsRoomAndWaitsWithAStop) {
    PcivMsgQueue q("test", 3);
    PCIV_MSG_S out;
    EXPECT_EQ(q.Take(&out, 0), PCIV_MSG_TIMEOUT) << "empty";
    ::testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 5; ++i) {
        PCIV_MSG_S m = Typed(1, i);
        EXPECT_EQ(q.Put(&m), i < 3) << i;
    }
    std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.Dropped(), 2u);
    EXPECT_EQ(lines.find("test queue full"), lines.rfind("test queue full")) << "one line for the first drop";
    EXPECT_NE(lines.find("test queue full"), std::string::npos) << lines;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(q.Take(&out, 0), 0);
        EXPECT_EQ(out.au32Payload[0], i);
        EXPECT_EQ(out.stMsgHead.u32MsgLen, 4u);
    }
    EXPECT_EQ(q.Size(), 0u);
    // A taker without a time limit is woken by a message from another thread, or by its stop.
    PcivStop stop;
    std::atomic<int> result{1};
    std::thread t([&] { result = q.Take(&out, -1, &stop); });
    PCIV_MSG_S m = Typed(1, 42);
    q.Put(&m);
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(out.au32Payload[0], 42u);
    std::thread s([&] { result = q.Take(&out, -1, &stop); });
    stop.Request();
    s.join();
    EXPECT_EQ(result.load(), PCIV_MSG_TIMEOUT);
}

// A title message tagged by its x, or a font tagged by its name (cascade_proto.h layouts).
struct Wire {
    char kind;  // 'T' title, 'F' font, 'O' any other type
    uint32_t chn = 0, index = 0;
    uint16_t tag = 0;
    uint32_t sub = 0, jpeg = 0;
    uint16_t w = 32, h = 24;
    const char* font = "";
};
Wire T(uint32_t chn, uint32_t index, uint16_t tag, uint32_t sub = 0, uint32_t jpeg = 0) {
    return {'T', chn, index, tag, sub, jpeg};
}
Wire F(const char* name) {
    Wire f{'F'};
    f.font = name;
    return f;
}
PCIV_MSG_S Build(const Wire& x) {
    PCIV_MSG_S m{};
    if (x.kind == 'F') {
        m.stMsgHead.u32MsgType = CASCADE_MSG_FONT;
        m.stMsgHead.u32MsgLen = CASCADE_FONT_NAME_LEN;
        std::memcpy(m.au32Payload, x.font, std::strlen(x.font));
        return m;
    }
    m.stMsgHead.u32MsgType = x.kind == 'T' ? CASCADE_MSG_TITLE : 7;
    m.stMsgHead.u32MsgLen = sizeof(CASCADE_TITLE_MSG_S);
    CASCADE_TITLE_MSG_S t{};
    t.u32Chn = x.chn;
    std::memcpy(t.au8Title + CASCADE_TITLE_INDEX_OFF, &x.index, 4);
    std::memcpy(t.au8Title + 8, &x.tag, 2);
    std::memcpy(t.au8Title + CASCADE_TITLE_WIDTH_OFF, &x.w, 2);
    std::memcpy(t.au8Title + CASCADE_TITLE_HEIGHT_OFF, &x.h, 2);
    t.astStream[CASCADE_SIZE_MAIN].u32Size = 700;
    t.astStream[CASCADE_SIZE_SUB].u32Size = x.sub;
    t.astStream[CASCADE_SIZE_JPEG].u32Size = x.jpeg;
    std::memcpy(m.au32Payload, &t, sizeof(t));
    return m;
}
std::string Tag(const PCIV_MSG_S& m) {
    if (m.stMsgHead.u32MsgType == CASCADE_MSG_FONT) {
        return std::string(reinterpret_cast<const char*>(m.au32Payload), CASCADE_FONT_NAME_LEN).c_str();
    }
    uint16_t tag;
    std::memcpy(&tag, reinterpret_cast<const uint8_t*>(m.au32Payload) + 4 + 8, 2);
    return std::to_string(tag);
}

// A full title queue keeps, in order, what the title thread's end state depends on: the last titles of
// each slot on each stream, channel 0's index-0 picture another channel's index 0 shows, the fonts that
// titles are drawn with and the last one taken. The last message is the one that found the queue full.
TEST(PcivMsgQueueTest, AFullTitleQueueDropsOnlyWhatLaterMessagesOverwrite) {
    Wire wide = T(1, 1, 91), idx4 = T(1, 4, 92), other = T(1, 1, 93);
    wide.w = 100, wide.h = 82;  // 8200 pixels
    other.kind = 'O';
    struct Case {
        const char* name;
        std::vector<Wire> sent;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"a slot's earlier titles", {T(0, 1, 1), T(0, 1, 2), T(1, 1, 3), T(0, 1, 4)}, {"3", "4"}},
        {"a stream a later title is not on", {T(0, 1, 1, 9), T(0, 1, 2), T(0, 2, 3)}, {"1", "2", "3"}},
        {"covered by two later titles", {T(0, 1, 1, 9, 9), T(0, 1, 2, 9), T(0, 1, 3, 0, 9)}, {"2", "3"}},
        {"index 0 of channel 0 before another channel's",
         {T(0, 0, 1), T(3, 0, 2), T(0, 0, 3), T(3, 0, 4)},
         {"3", "4"}},
        {"index 0 of channel 0 that another channel's shows", {T(0, 0, 1), T(3, 0, 2), T(0, 0, 3)}, {"1", "2", "3"}},
        {"fonts before a taken one",
         {F("A"), F("B"), T(0, 1, 1), F("C"), F("x/y"), F("D")},
         {"B", "1", "D"}},
        {"a font before a refused one", {F("A"), F("x/y"), T(0, 1, 1)}, {"A", "x/y", "1"}},
        {"messages the title thread refuses", {wide, idx4, other, T(0, 1, 1), other}, {"1", "93"}},
    };
    for (const Case& c : cases) {
        PcivMsgQueue::Items items;
        for (size_t i = 0; i + 1 < c.sent.size(); ++i) {
            PCIV_MSG_S m = Build(c.sent[i]);
            const auto* p = reinterpret_cast<const uint8_t*>(&m);
            items.emplace_back(p, p + 16 + m.stMsgHead.u32MsgLen);
        }
        PCIV_MSG_S incoming = Build(c.sent.back());
        const size_t before = items.size();
        const size_t removed = MergeTitleBacklog(items, &incoming);
        EXPECT_EQ(removed, before - items.size()) << c.name;
        std::vector<std::string> kept;
        for (const auto& item : items) {
            PCIV_MSG_S m{};
            std::memcpy(&m, item.data(), item.size());
            kept.push_back(Tag(m));
        }
        kept.push_back(Tag(incoming));
        EXPECT_EQ(kept, c.kept) << c.name;
    }

    // Through the queue: the merge makes room and its removed messages' counts are not taken for messages.
    PcivMsgQueue q("title", 3, MergeTitleBacklog);
    for (uint16_t tag = 1; tag <= 4; ++tag) {
        PCIV_MSG_S m = Build(T(0, 1, tag));
        EXPECT_TRUE(q.Put(&m)) << tag;
    }
    PCIV_MSG_S out;
    ASSERT_EQ(q.Take(&out, 0), 0);
    EXPECT_EQ(Tag(out), "4");
    EXPECT_EQ(q.Take(&out, 0), PCIV_MSG_TIMEOUT);
    // Three slots of their own fill it: a fourth is dropped and counted.
    for (uint32_t chn = 0; chn < 4; ++chn) {
        PCIV_MSG_S m = Build(T(chn, 1, 1));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(q.Put(&m), chn < 3) << chn;
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(q.Dropped(), 1u);
}

class TitlePortTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_bus = new varnelle::testing::ScopedBus;
        varnelle::mcc::InstallMccDriver();
    }
    static void TearDownTestSuite() {
        PCIV_TitlePortStop();
        delete s_bus;
    }
    static varnelle::testing::ScopedBus* s_bus;
};
varnelle::testing::ScopedBus* TitlePortTest::s_bus = nullptr;

TEST_F(TitlePortTest, ReadNeedsAValidPortWord) {
    PCIV_SetTitlePort(0);
    PCIV_MSG_S m;
    EXPECT_EQ(HwPCIV_ReadMessage(&m), -1);
    PCIV_SetTitlePort(300);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(HwPCIV_ReadMessage(&m), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("invalid pci msg port(0,300)"), std::string::npos);
    PCIV_SetTitlePort(0);
}

// The titles and the OSD notices share one port: each reaches its own reader, in order, whatever the
// mix, and a type given back goes to the titles again.
TEST_F(TitlePortTest, EachTypeReachesTheQueueThatClaimedIt) {
    FakeMaster master;
    ASSERT_TRUE(master.ok());
    ASSERT_EQ(PCIV_OpenMsgPort(0, kTitlePort), 0);
    PCIV_SetTitlePort(kTitlePort);
    PcivMsgQueue notices("osd notice");
    ASSERT_TRUE(PCIV_TitlePortClaim(PCIV_MSGTYPE_NOTIFY, &notices));
    PcivMsgQueue other("other");
    EXPECT_FALSE(PCIV_TitlePortClaim(PCIV_MSGTYPE_NOTIFY, &other)) << "one reader per type";
    PCIV_TitlePortStart();
    PCIV_TitlePortStart();  // once only

    const uint32_t types[] = {0, 18, 1, 18, 1, 7, 18, 0};
    for (uint32_t i = 0; i < std::size(types); ++i) {
        ASSERT_TRUE(master.SendMsg(kTitlePort, types[i], &i, 4));
    }
    std::vector<uint32_t> titles, notes;
    PCIV_MSG_S m;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(HwPCIV_ReadMessageTimeout(&m, 5000, nullptr), 0);
        EXPECT_NE(m.stMsgHead.u32MsgType, 18u);
        titles.push_back(m.au32Payload[0]);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(notices.Take(&m, 5000), 0);
        EXPECT_EQ(m.stMsgHead.u32MsgType, 18u);
        notes.push_back(m.au32Payload[0]);
    }
    EXPECT_EQ(titles, (std::vector<uint32_t>{0, 2, 4, 5, 7}));
    EXPECT_EQ(notes, (std::vector<uint32_t>{1, 3, 6}));

    // Only the queue that holds the type gives it back.
    PCIV_TitlePortRelease(PCIV_MSGTYPE_NOTIFY, &other);
    EXPECT_FALSE(PCIV_TitlePortClaim(PCIV_MSGTYPE_NOTIFY, &other));
    PCIV_TitlePortRelease(PCIV_MSGTYPE_NOTIFY, &notices);
    uint32_t word = 99;
    ASSERT_TRUE(master.SendMsg(kTitlePort, 18, &word, 4));
    ASSERT_EQ(HwPCIV_ReadMessageTimeout(&m, 5000, nullptr), 0);
    EXPECT_EQ(m.stMsgHead.u32MsgType, 18u);
    EXPECT_EQ(m.au32Payload[0], 99u);
    EXPECT_EQ(notices.Size(), 0u);

    // The reader stops and starts again.
    PCIV_TitlePortStop();
    PCIV_TitlePortStart();
    ASSERT_TRUE(master.SendMsg(kTitlePort, 1, &word, 4));
    ASSERT_EQ(HwPCIV_ReadMessageTimeout(&m, 5000, nullptr), 0);
    EXPECT_EQ(m.stMsgHead.u32MsgType, 1u);
    PCIV_TitlePortStop();
    PCIV_SetTitlePort(0);
    PCIV_CloseMsgPort(0, kTitlePort);
}

}  // namespace
