/*
 * Drives the slave's command handlers through PCIV_RunCmd and checks each answer's header and
 * payload, together with what the handler left behind: fake driver state, the window base, the
 * transfer slots, the kept message and the lines printed to stdout. One bus, one master RAM, the
 * installed drivers and a video-buffer pool of a single 64 KiB block are shared by the whole
 * suite. Before each test the handler table is rebuilt and all hooks are cleared. The sender and
 * receiver tests first run the port map (command 86), since those commands accept only ports it
 * opened. Those tests stop the slots they started and free their zone memory, so later tests find
 * them idle.
 */
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/comm/comm_cfg.h"
#include "app/pci/pciv_cmd.h"
#include "app/pci/pciv_msg.h"
#include "app/pci/pciv_slave.h"
#include "app/pci/pciv_slave_thread.h"
#include "app/pci/pciv_test_master.h"
#include "app/pci/pciv_title_port.h"
#include "app/pci/pciv_trans.h"
#include "platform/dev/driver.h"
#include "platform/drivers/all/install.h"
#include "platform/drivers/pciv/pciv_driver.h"
#include "platform/drivers/vo/vo_driver.h"
#include "platform/drivers/vpss/vpss_driver.h"
#include "platform/mcc/mcc_driver.h"
#include "platform/mem/ram.h"
#include "platform/mem/zone.h"
#include "sdk/pciv/mpi_pciv.h"
#include "sdk/sys/mpi_sys.h"
#include "sdk/vb/mpi_vb.h"
#include "sdk/vo/mpi_vo.h"
#include "sdk/vpss/mpi_vpss.h"

namespace {

namespace mem = varnelle::mem;
namespace drv = varnelle::drivers;
using varnelle::dev::Registry;

// Builds a command message with every byte zeroed, the given code as its type and `words` copied
// into the payload from word 0 on. The length is 4 bytes per word unless `len` is nonzero. For
// example, Cmd(8, {10, 4}) is 8 bytes long and Cmd(59, {}) is 0. Cmd(57, {0, 0, 8192, 2}, 80)
// claims 80 bytes, and its unlisted words read as zero because of the memset. The caller keeps
// `words` within the payload.
PCIV_MSG_S Cmd(uint32_t code, std::initializer_list<uint32_t> words, uint32_t len = 0) {
    PCIV_MSG_S m;
    std::memset(&m, 0, sizeof(m));
    m.stMsgHead.u32MsgType = code;
    uint32_t i = 0;
    for (uint32_t w : words) m.au32Payload[i++] = w;
    m.stMsgHead.u32MsgLen = len ? len : 4 * i;
    return m;
}

// Fixture for the slave's command handlers. State shared by the suite lives in static members made
// once in SetUpTestSuite. The handler table and the hooks are rebuilt for each test in SetUp. A
// test may change hooks freely, but it must undo itself whatever it starts on the shared drivers,
// slots and pool.
class SlaveCmdTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the RAM, drivers and pool made here are shared by every
    // test and live until TearDownTestSuite.
    static void SetUpTestSuite() {
        s_bus = new varnelle::testing::ScopedBus;
        s_masterRam = new mem::Ram(mem::RamPath(0), 0, mem::kMasterRamSize, true);
        drv::InstallAll();
        varnelle::mcc::InstallMccDriver();
        // One block only: a second sender can exist only once the first has let its block go.
        VB_CONF_S conf{};
        conf.u32MaxPoolCnt = 16;
        // A 32 KiB sender ring fits this 64 KiB block. A ring of 1 << 20 bytes fits no pool, and
        // its command answers -1.
        conf.astCommPool[0].u32BlkSize = 64 * 1024;
        conf.astCommPool[0].u32BlkCnt = 1;
        // The pool is configured and then initialised. A failure of either stops here instead of
        // showing up later as a refused sender.
        ASSERT_EQ(MK_MPI_VB_SetConf(&conf), 0);
        ASSERT_EQ(MK_MPI_VB_Init(), 0);
    }
    // Undoes the suite set-up in reverse order: the pool is released before the RAM and the bus
    // are deleted.
    static void TearDownTestSuite() {
        MK_MPI_VB_Exit();
        delete s_masterRam;
        delete s_bus;
    }
    // Each test starts from an empty handler table holding only the slave's command and media
    // handlers, with no hooks set. A hook installed by one test therefore never reaches the next.
    void SetUp() override {
        PCIV_ClearCmdHandlers();
        SlaveRegisterCmdHandlers();
        SlaveRegisterMediaCmdHandlers();
        SlaveClearHooks();
    }
    // Clears any fault injected with FailRequest on these four nodes, including one the test never
    // triggered, so the next test's requests succeed. Find's result is used unchecked, so these
    // four nodes are taken to exist.
    void TearDown() override {
        for (const char* node : {"/dev/pciv", "/dev/vpss", "/dev/vo", "/dev/vdec"})
            Registry::Find(node)->ClearFaults();
        SlaveClearHooks();
    }

    // Runs one command; true when answered.
    static bool Run(PCIV_MSG_S* m) {
        // Command 57 is noted before it runs. The kept-message test checks the all-zero message
        // only when no 57 has run earlier in the process, whatever order the tests run in.
        if (m->stMsgHead.u32MsgType == 57) s_kept = true;
        return PCIV_RunCmd(m);
    }

    // The master's port plan as 24 words in role order. They are the encoded-video notice and
    // acknowledgement ports (101, 102) and the JPEG notice and acknowledgement ports (103, 104).
    // Next come eight decoder notice ports and eight decoder acknowledgement ports (slot i uses
    // 105 + 2i and 106 + 2i). Last are the time-set, heartbeat, title and OSD acknowledgement
    // ports (121 to 124).
    static std::vector<uint32_t> Plan() { return varnelle::testing::MasterPortPlan(); }

    // Command 86 with `plan` (not answered).
    static void MapPorts(const std::vector<uint32_t>& plan = Plan()) {
        PCIV_MSG_S m = Cmd(86, {});
        // Exactly 96 bytes, the 24 words of a plan, are copied, so `plan` must hold at least 24
        // entries. The length is set to 96 whatever size `plan` has.
        std::memcpy(m.au32Payload, plan.data(), 96);
        m.stMsgHead.u32MsgLen = 96;
        // Command 86 is not answered, so a false return is the expected result.
        EXPECT_FALSE(PCIV_RunCmd(&m));
    }

    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
    static varnelle::testing::ScopedBus* s_bus;
    static mem::Ram* s_masterRam;
    static bool s_kept;  // a command 57 ran in this process: its message stays kept
};
varnelle::testing::ScopedBus* SlaveCmdTest::s_bus = nullptr;
mem::Ram* SlaveCmdTest::s_masterRam = nullptr;
bool SlaveCmdTest::s_kept = false;

TEST_F(SlaveCmdTest, KeptMessageBeforeAndAfterCommand57) {
    // Command 59 returns the message kept by the last command 57.
    PCIV_MSG_S m = Cmd(59, {});
    if (!s_kept) {
        ASSERT_TRUE(Run(&m)) << "the zero kept message has type 0, an answered code";
        // An untouched kept message comes back as type 22, 80 bytes long, that is 20 payload
        // words, each zero.
        EXPECT_EQ(m.stMsgHead.u32MsgType, 22u);
        EXPECT_EQ(m.stMsgHead.u32MsgLen, 80u);
        EXPECT_EQ(m.stMsgHead.s32Result, 0);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(m.au32Payload[i], 0u);
    }

    auto pciv = Registry::Find("/dev/pciv");
    // The allocation of the second block fails: nothing stale reaches the master.
    pciv->FailRequest(PCIV_MALLOC_CTRL, static_cast<int>(0xA01A800C), 1, EIO, 1);
    // Asks for three 4096-byte blocks. Words 4 to 6 are preset to 0xDEAD, so the checks below show
    // the handler clears them instead of leaving the request's values when an allocation fails.
    m = Cmd(57, {0, 0, 4096, 3, 0xDEAD, 0xDEAD, 0xDEAD}, 80);
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0) << "command 57 always reports success";
    EXPECT_EQ(m.au32Payload[4], 0u);
    EXPECT_EQ(m.au32Payload[5], 0u);
    EXPECT_EQ(m.au32Payload[6], 0u);
    EXPECT_TRUE(drv::PcivWindowBlocks().empty()) << "the block taken first is given back";

    // A second 57 that succeeds: two 8192-byte blocks, with the address words left at zero by Cmd.
    m = Cmd(57, {0, 0, 8192, 2}, 80);
    ASSERT_TRUE(Run(&m));
    // The window blocks in allocation order, which the kept message's words 4 and 5 follow.
    std::vector<uint32_t> blocks = drv::PcivWindowBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    // Reading the kept message back shows the whole 80-byte answer of the last 57, not only the
    // words of its request.
    PCIV_MSG_S kept = Cmd(59, {});
    ASSERT_TRUE(Run(&kept));
    EXPECT_EQ(kept.stMsgHead.u32MsgLen, 80u);
    EXPECT_EQ(kept.au32Payload[2], 8192u) << "the whole message was kept";
    // Block addresses are kept as the master sees them: each local block address plus 0x60800000.
    EXPECT_EQ(kept.au32Payload[4], blocks[0] + 0x60800000u);
    EXPECT_EQ(kept.au32Payload[5], blocks[1] + 0x60800000u);
    // Freed so the next test finds no window blocks. WindowBlocksTravelWithTheWindowOffset asserts
    // exactly three after its own allocation.
    for (uint32_t b : blocks) MK_MPI_PCIV_Free(1, &b);
}

TEST_F(SlaveCmdTest, WindowBlocksTravelWithTheWindowOffset) {
    // Clearing the base first shows that command 14 reads the window base itself.
    PcivSetWindowBase(0);
    // Command 14 with a 16-byte, four-word request: block size 4096 and a count of 3.
    PCIV_MSG_S m = Cmd(14, {0, 0, 4096, 3}, 16);
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0);
    // The answer grows to 80 bytes although the request held only 16.
    EXPECT_EQ(m.stMsgHead.u32MsgLen, 80u);
    EXPECT_EQ(PcivGetWindowBase(), 0x9f800000u);
    std::vector<uint32_t> blocks = drv::PcivWindowBlocks();
    ASSERT_EQ(blocks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        uint32_t master = m.au32Payload[4 + i];
        EXPECT_EQ(master, blocks[i] + 0x60800000u);
        // 0x60800000 plus the base 0x9f800000 is 2^32, so the 32-bit sum wraps back to the local
        // address. A block at 0x00100000 goes to the master as 0x60900000. Adding the base gives
        // 0x100100000, which truncates to 0x00100000.
        uint32_t local = master + PcivGetWindowBase();  // back through the window
        EXPECT_EQ(local, blocks[i]);
        EXPECT_TRUE(mem::Ram::Local().Contains(local, 4096));
    }
    for (uint32_t b : blocks) MK_MPI_PCIV_Free(1, &b);

    // A count of 0 is accepted and allocates nothing, while 17 and 0xFFFFFFFF are refused with -1.
    // Words 4 and 5 are preset in every case, so any written address would show.
    struct Case {
        uint32_t count;
        int32_t status;
    } cases[] = {{0, 0}, {17, -1}, {0xFFFFFFFFu, -1}};
    for (const Case& c : cases) {
        PcivSetWindowBase(0);
        m = Cmd(14, {0, 0, 4096, c.count, 0x1111, 0x2222}, 80);
        ASSERT_TRUE(Run(&m));
        EXPECT_EQ(m.stMsgHead.s32Result, c.status) << c.count;
        EXPECT_EQ(m.stMsgHead.u32MsgLen, 80u);
        EXPECT_EQ(m.au32Payload[4], 0x1111u) << "no address written for count " << c.count;
        // The base is read even when the count is refused.
        EXPECT_EQ(PcivGetWindowBase(), 0x9f800000u);
        // Nothing is left allocated by any of these counts, so no block needs freeing after the
        // loop.
        EXPECT_TRUE(drv::PcivWindowBlocks().empty());
    }
}

TEST_F(SlaveCmdTest, WindowPoolsAreRecreated) {
    // Command 19 is 68 bytes, 17 words long. Word 0 is the pool count 2 and words 1 and 2 are the
    // block sizes. Word 9 becomes pool 0's block count of 4, as the created configuration shows.
    PCIV_MSG_S m = Cmd(19, {2, 4096, 8192, 0, 0, 0, 0, 0, 0, 4, 2}, 68);
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0);
    PCIV_WINVBCFG_S cfg{};
    ASSERT_TRUE(drv::PcivWinVbCreated(&cfg));
    EXPECT_EQ(cfg.u32PoolCount, 2u);
    EXPECT_EQ(cfg.au32BlkCount[0], 4u);
    // A pool count of 9, with every other word zero, is refused, and the handler's nonzero result
    // is the answer's status.
    m = Cmd(19, {9}, 68);
    ASSERT_TRUE(Run(&m));
    EXPECT_NE(m.stMsgHead.s32Result, 0) << "a refused plan is the status";
}

TEST_F(SlaveCmdTest, ProcessingGroupSizesByCode) {
    struct Case {
        uint32_t code, w, h;
    } cases[] = {{4, 720, 576}, {5, 960, 576}, {18, 1280, 720}, {6, 1920, 1088}, {0, 1920, 1088}};
    // One group per case, 10 to 14, since a group cannot be created twice.
    VPSS_GRP grp = 10;
    for (const Case& c : cases) {
        // Word 0 is the group and word 1 the size code. Words 5 to 8 are 1, 0, 0, 1, and the
        // checks below find channels 0 and 3 enabled and channel 1 not.
        PCIV_MSG_S m = Cmd(8, {static_cast<uint32_t>(grp), c.code, 0, 0, 0, 1, 0, 0, 1});
        ASSERT_TRUE(Run(&m));
        EXPECT_EQ(m.stMsgHead.s32Result, 0) << c.code;
        VPSS_GRP_ATTR_S attr{};
        ASSERT_EQ(MK_MPI_VPSS_GetGrpAttr(grp, &attr), 0);
        EXPECT_EQ(attr.u32MaxW, c.w);
        EXPECT_EQ(attr.u32MaxH, c.h);
        EXPECT_EQ(attr.enPixFmt, 23u);
        EXPECT_EQ(attr.bHistEn, 0u) << "the field the plan leaves unset is off";
        EXPECT_EQ(attr.enDieMode, 1u);
        auto vpss = Registry::Get<drv::VpssDriver>("/dev/vpss");
        EXPECT_TRUE(vpss->Group(grp).started);
        EXPECT_TRUE(vpss->Channel(grp, 0).enabled);
        EXPECT_FALSE(vpss->Channel(grp, 1).enabled);
        EXPECT_TRUE(vpss->Channel(grp, 3).enabled);
        ++grp;
    }
    // Only two words: group 10 was created by the first case, so this create is refused.
    PCIV_MSG_S again = Cmd(8, {10, 4});
    ASSERT_TRUE(Run(&again));
    EXPECT_EQ(again.stMsgHead.s32Result, -1) << "the group exists already";
    // Destroys every group made here so later tests can reuse the numbers.
    for (VPSS_GRP g = 10; g < grp; ++g) EXPECT_EQ(MK_MPI_VPSS_DestroyGrp(g), 0);
}

TEST_F(SlaveCmdTest, DisplayChannelAttributeGetSetAndOther) {
    // Layer 0, channel 2. Word 8 picks the operation, and a value of 1 stores words 2 to 7.
    PCIV_MSG_S m = Cmd(46, {0, 2, 1, 16, 32, 352, 288, 0, 1});
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0);
    EXPECT_EQ(m.stMsgHead.u32MsgLen, 36u);
    // A word 8 of 0 reads the channel back into words 2 to 7, returning the 1, 16, 352 and 288
    // stored above.
    m = Cmd(46, {0, 2, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0);
    EXPECT_EQ(m.stMsgHead.u32MsgLen, 36u);
    EXPECT_EQ(m.au32Payload[2], 1u);
    EXPECT_EQ(m.au32Payload[3], 16u);
    EXPECT_EQ(m.au32Payload[5], 352u);
    EXPECT_EQ(m.au32Payload[6], 288u);
    // A word 8 of 3 is neither get nor set. The handler still answers 36 bytes with status 0 and
    // sends the payload back unchanged.
    m = Cmd(46, {0, 2, 7, 7, 7, 7, 7, 7, 3});
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, 0);
    EXPECT_EQ(m.stMsgHead.u32MsgLen, 36u);
    EXPECT_EQ(m.au32Payload[2], 7u) << "the payload comes back as it was";
    m = Cmd(46, {0, 9999, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(Run(&m));
    EXPECT_NE(m.stMsgHead.s32Result, 0) << "a bad channel's failure is the status";
}

TEST_F(SlaveCmdTest, DisplayChannelOperations) {
    auto vo = Registry::Get<drv::VoDriver>("/dev/vo");
    // Each command must go unanswered. The words come first and the code second.
    auto run = [](std::initializer_list<uint32_t> w, uint32_t code) {
        PCIV_MSG_S m = Cmd(code, w);
        EXPECT_FALSE(PCIV_RunCmd(&m)) << "codes 76 to 78 are not answered";
    };
    // Command 77 acts on layer 0, channel 3 according to word 2. The values are 3 enable, 1 hide,
    // 0 show, 5 pause, 4 resume, 6 refresh and 2 disable. The channel is enabled first and
    // disabled last, so it is left off.
    run({0, 3, 3}, 77);
    EXPECT_TRUE(vo->Channel(0, 3).enabled);
    run({0, 3, 1}, 77);
    EXPECT_FALSE(vo->Channel(0, 3).shown);
    run({0, 3, 0}, 77);
    EXPECT_TRUE(vo->Channel(0, 3).shown);
    run({0, 3, 5}, 77);
    EXPECT_TRUE(vo->Channel(0, 3).paused);
    run({0, 3, 4}, 77);
    EXPECT_FALSE(vo->Channel(0, 3).paused);
    // Refreshes are counted across tests, so the check compares with the count taken just before.
    unsigned refreshes = vo->Channel(0, 3).refreshes;
    run({0, 3, 6}, 77);
    EXPECT_EQ(vo->Channel(0, 3).refreshes, refreshes + 1);
    run({0, 3, 7}, 77);
    run({0, 3, 2}, 77);
    EXPECT_FALSE(vo->Channel(0, 3).enabled);

    // Command 76 turns batching on for layer 8 when word 0 is 1 and off when it is 0.
    run({1}, 76);
    EXPECT_TRUE(vo->Layer(8).batching);
    run({0}, 76);
    EXPECT_FALSE(vo->Layer(8).batching);
}

TEST_F(SlaveCmdTest, PortMapOpensEveryPortOnce) {
    std::vector<uint32_t> plan = Plan();
    MapPorts(plan);
    // Every plan port has an open descriptor toward target 0, the master.
    for (uint32_t p : plan) EXPECT_GE(PCIV_PortFd(0, static_cast<int>(p)), 0) << p;
    // Roles take their ports from the plan words. The OSD notice port and the title port come from
    // the same word, 123.
    EXPECT_EQ(PcivGetVencTrans()->u32NoticePort.load(), 101u);
    EXPECT_EQ(PcivGetJpegTrans()->u32AckPort.load(), 104u);
    EXPECT_EQ(PcivGetChnTrans(7)->u32NoticePort.load(), 119u);
    EXPECT_EQ(PcivGetChnTrans(7)->u32AckPort.load(), 120u);
    EXPECT_EQ(PcivGetOsdTrans()->u32NoticePort.load(), 123u);
    EXPECT_EQ(PcivGetOsdTrans()->u32AckPort.load(), 124u);
    EXPECT_EQ(PCIV_GetTitlePort(), 123u);
    EXPECT_EQ(SlaveGetTimePort(), 121u);
    EXPECT_EQ(SlaveGetHeartbeatPort(), 122u);
    // Kept to show that a second map reuses the open descriptor.
    int fd = PCIV_PortFd(0, 101);
    // A second map finds its ports open and only updates the numbers.
    plan[21] = 200;
    // Word 21 is the heartbeat port. Port 200 is new, so it is the only one that needs opening.
    MapPorts(plan);
    EXPECT_EQ(PCIV_PortFd(0, 101), fd);
    EXPECT_EQ(SlaveGetHeartbeatPort(), 200u);
    EXPECT_GE(PCIV_PortFd(0, 200), 0);
    // Restores the default plan for later tests.
    MapPorts();
}

// The ports every role has, in map order.
std::vector<uint32_t> RolePorts() {
    // Read back in plan word order, so the result compares with a plan word by word. The OSD
    // notice port is not listed separately because it is the title port.
    std::vector<uint32_t> v = {PcivGetVencTrans()->u32NoticePort, PcivGetVencTrans()->u32AckPort,
                               PcivGetJpegTrans()->u32NoticePort, PcivGetJpegTrans()->u32AckPort};
    for (int i = 0; i < 8; ++i) v.push_back(PcivGetChnTrans(i)->u32NoticePort);
    for (int i = 0; i < 8; ++i) v.push_back(PcivGetChnTrans(i)->u32AckPort);
    for (uint32_t p : {SlaveGetTimePort(), SlaveGetHeartbeatPort(), PCIV_GetTitlePort(),
                       PcivGetOsdTrans()->u32AckPort.load()})
        v.push_back(p);
    return v;
}

// A word that would give the command port a role, name no message port, or give a port a second role
// is refused alone, with one line naming its role: that role keeps its earlier port, the rest of the
// map takes effect.
TEST_F(SlaveCmdTest, AHostilePortIsRefusedAloneAndTheRestOfTheMapTakesEffect) {
    struct Case {
        const char* what;
        int word;
        uint32_t port;
        const char* role;
    } cases[] = {
        {"the command port as time-set port", 20, 100, "time-set port 100"},
        {"the command port as heartbeat port", 21, 100, "heartbeat port 100"},
        {"no port at all", 4, 0, "decoder slot 0 notice port 0"},
        {"below the message ports", 0, 99, "encoded-video notice port 99"},
        {"above the message ports", 23, 228, "OSD acknowledgement port 228"},
        {"far above", 22, 0xFFFFFFFFu, "title port 4294967295"},
        {"a repeat", 21, 221, "heartbeat port 221"},
        {"a repeat of the first word", 23, 201, "OSD acknowledgement port 201"},
    };
    // Each case first maps the default plan. It then maps one with every port moved up by 100, to
    // 201 to 224, and one word replaced by the case's port.
    for (const Case& c : cases) {
        MapPorts();
        std::vector<uint32_t> moved = Plan();
        for (uint32_t& p : moved) p += 100;
        moved[c.word] = c.port;
        ::testing::internal::CaptureStdout();
        MapPorts(moved);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string(c.role) + " refused"), std::string::npos) << c.what << "\n" << out;
        // The first and last "refused" are at the same place only when the word appears once.
        EXPECT_EQ(out.find("refused"), out.rfind("refused")) << c.what << ": one line";
        // The expected roles are the moved plan, except that the refused word keeps its port from
        // the default map. In "a repeat", word 21 asks for 221, which word 20 already holds, so
        // the heartbeat port stays 122.
        std::vector<uint32_t> want = Plan();
        for (uint32_t& p : want) p += 100;
        want[c.word] = Plan()[c.word];
        EXPECT_EQ(RolePorts(), want) << c.what;
        // Every port but the refused word's is open. The refused one is not checked since it may
        // be 0 or out of range.
        for (int i = 0; i < 24; ++i) {
            if (i == c.word) continue;
            EXPECT_GE(PCIV_PortFd(0, static_cast<int>(want[i])), 0) << c.what << " " << i;
        }
    }
    // A refused role whose earlier port this map gives to another role has none left.
    MapPorts();
    std::vector<uint32_t> plan = Plan();
    // Word 21's 0 is refused, and its old port 122 goes to the time-set word, so the heartbeat
    // role is left with 0 instead of sharing 122.
    plan[21] = 0;
    plan[20] = 122;
    MapPorts(plan);
    EXPECT_EQ(SlaveGetTimePort(), 122u);
    EXPECT_EQ(SlaveGetHeartbeatPort(), 0u);
    // The edges of the range are ports like any other.
    plan = Plan();
    // 101 and 227 are accepted, while 99, 100 and 228 above were refused.
    plan[0] = 101;
    plan[1] = 227;
    MapPorts(plan);
    EXPECT_EQ(PcivGetVencTrans()->u32AckPort.load(), 227u);
    // Back to the default plan.
    MapPorts();
}

TEST_F(SlaveCmdTest, PictureChannelsBindTheirSourceByKind) {
    // `other`: kind, device and channel of a source the binding does not hold.
    struct Case {
        uint32_t kind, dev, chn;
        MPP_CHN_S src;
        uint32_t other[3];
    } cases[] = {
        {0, 1, 2, {MK_ID_VIU, 1, 2}, {0, 1, 3}},
        {1, 0, 3, {MK_ID_VOU, 0, 3}, {1, 1, 3}},
        {2, 5, 9, {MK_ID_VDEC, 0, 5}, {2, 6, 9}},
        {3, 4, 1, {MK_ID_VPSS, 4, 1}, {0, 4, 1}},
    };
    // Kinds 0 to 3 bind an input, an output, a decoder and a group. The decoder case expects
    // decoder channel 5 on device 0 from a device word of 5 and a channel word of 9.
    for (const Case& c : cases) {
        // Command 0 is 184 bytes long. Word 1 is channel 6, word 2 lands in the channel
        // attribute's first word, and words 31 to 33 give the source's kind, device and channel.
        PCIV_MSG_S m = Cmd(0, {}, 184);
        m.au32Payload[1] = 6;
        m.au32Payload[2] = 0xA5;
        m.au32Payload[31] = c.kind;
        m.au32Payload[32] = c.dev;
        m.au32Payload[33] = c.chn;
        ASSERT_TRUE(Run(&m));
        ASSERT_EQ(m.stMsgHead.s32Result, 0) << c.kind;
        EXPECT_TRUE(drv::PcivChannel(6).started);
        EXPECT_EQ(drv::PcivChannel(6).attr.au32Word[0], 0xA5u);
        MPP_CHN_S dst = {MK_ID_PCIV, 0, 6};
        MPP_CHN_S src{};
        ASSERT_EQ(MK_MPI_SYS_GetBindbyDest(&dst, &src), 0);
        EXPECT_EQ(src.enModId, c.src.enModId);
        // The binding keeps the device and channel of decoders and groups; inputs and outputs are
        // bound by the module's own rule.
        if (c.kind >= 2) {
            EXPECT_EQ(src.s32DevId, c.src.s32DevId);
            EXPECT_EQ(src.s32ChnId, c.src.s32ChnId);
        }
        // A stop naming another source is refused before anything stops.
        m = Cmd(1, {6, 0, c.other[0], c.other[1], c.other[2]}, 68);
        ASSERT_TRUE(Run(&m));
        EXPECT_EQ(m.stMsgHead.s32Result, static_cast<int32_t>(0xA0028009)) << c.kind;
        EXPECT_TRUE(drv::PcivChannel(6).created);
        EXPECT_TRUE(drv::PcivChannel(6).started) << c.kind;
        MPP_CHN_S still{};
        ASSERT_EQ(MK_MPI_SYS_GetBindbyDest(&dst, &still), 0);
        EXPECT_TRUE(still.enModId == src.enModId && still.s32DevId == src.s32DevId && still.s32ChnId == src.s32ChnId);
        // The matching stop destroys the channel and removes the binding, leaving channel 6 free
        // for the next kind.
        m = Cmd(1, {6, 0, c.kind, c.dev, c.chn}, 68);
        ASSERT_TRUE(Run(&m));
        ASSERT_EQ(m.stMsgHead.s32Result, 0) << c.kind;
        EXPECT_FALSE(drv::PcivChannel(6).created);
        EXPECT_NE(MK_MPI_SYS_GetBindbyDest(&dst, &src), 0);
    }
    // Kind 4 is past the four known kinds.
    PCIV_MSG_S m = Cmd(0, {}, 184);
    m.au32Payload[1] = 6;
    m.au32Payload[31] = 4;
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, -1) << "an unknown source kind is refused";
    EXPECT_FALSE(drv::PcivChannel(6).created);
    // A stop with kind 7 is refused as well, with channel 6 already gone.
    m = Cmd(1, {6, 0, 7}, 68);
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, -1);

    // The create request fails with an injected status. The source words are zero, so the kind is
    // 0.
    Registry::Find("/dev/pciv")->FailRequest(PCIV_CREATE_CTRL, static_cast<int>(0xA01A8008));
    m = Cmd(0, {}, 184);
    m.au32Payload[1] = 6;
    ASSERT_TRUE(Run(&m));
    EXPECT_EQ(m.stMsgHead.s32Result, static_cast<int32_t>(0xA01A8008)) << "the first failure is the status";
    MPP_CHN_S dst = {MK_ID_PCIV, 0, 6};
    MPP_CHN_S src{};
    EXPECT_NE(MK_MPI_SYS_GetBindbyDest(&dst, &src), 0) << "nothing bound after a failed create";
}

// The hook lambdas capture nothing and reach the test's state only through these globals.
std::vector<std::string> g_hookCalls;
// Status the split-create hook returns.
int32_t g_splitStatus = 0;
uint8_t g_cap0 = 0;

TEST_F(SlaveCmdTest, SystemParametersStoreWordsAndTheWindowBase) {
    g_hookCalls.clear();
    // Each hook records its name so the order of the set-up steps can be checked. The capability
    // hook also keeps the first digital entry it was given.
    SlaveSetHvrCapHook([](const HVR_CAP_S* cap) -> int32_t {
        g_cap0 = static_cast<uint8_t>(cap->as16Digital[0]);
        g_hookCalls.push_back("cap");
        return 0;
    });
    SlaveSetSampleSysInitHook([]() -> int32_t {
        g_hookCalls.push_back("sysinit");
        return 0;
    });
    SlaveSetInitVpssChnMapHook([]() -> int32_t {
        g_hookCalls.push_back("map");
        return 0;
    });
    SlaveSetHwSplitDevInitHook([]() -> int32_t {
        g_hookCalls.push_back("splitdev");
        return 0;
    });
    SlaveSetSplitCreateHook([]() -> int32_t {
        g_hookCalls.push_back("split");
        return g_splitStatus;
    });

    SLAVE_SYS_PARAM_S p{};
    p.u32SysType = 1;
    p.u32DevType = 659;
    // Channels 8 to 16 give a channel count of 8. Device type 659 and board subtype 53 are stored
    // as given.
    p.u32ChnStart = 8;
    p.u32ChnEnd = 16;
    p.u32DecNum = 8;
    p.u32FirstDecChn = 16;
    p.u32BoardSubType = 53;
    p.stHvrCap.as16Digital[0] = 42;
    p.stSlaveCfg.u8BlindSwitch = 1;
    PCIV_MSG_S m = Cmd(96, {});
    std::memcpy(m.au32Payload, &p, sizeof(p));
    // The length is the whole structure. Command 96 is not answered.
    m.stMsgHead.u32MsgLen = sizeof(p);
    // Base cleared to show that command 96 reads the window base.
    PcivSetWindowBase(0);
    EXPECT_FALSE(Run(&m));
    EXPECT_EQ(PcivGetWindowBase(), 0x9f800000u);
    EXPECT_EQ(Comm_GetDevType(), 659u);
    EXPECT_EQ(Comm_GetBoardSubType(), 53u);
    EXPECT_EQ(SlaveGetSysCfg().u32ChnNum, 8u);
    EXPECT_EQ(Comm_GetSlaveCfg()->u8BlindSwitch, 1);
    EXPECT_EQ(PcivGetVencTrans()->u32Arg.load(), 32u);
    EXPECT_EQ(g_cap0, 42);
    // The five steps run in this fixed order.
    EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"cap", "sysinit", "map", "splitdev", "split"}));

    // The base window cannot be read: the base stays, map and split device are skipped.
    g_hookCalls.clear();
    // A known nonzero base shows that the failed read leaves it untouched.
    PcivSetWindowBase(0x1234);
    Registry::Find("/dev/pciv")->FailRequest(PCIV_GETBASEWINDOW_CTRL, -1);
    // The type is set again so the second run is command 96 whatever the first left in the header.
    m.stMsgHead.u32MsgType = 96;
    Run(&m);
    EXPECT_EQ(PcivGetWindowBase(), 0x1234u);
    // Only the map and split-device steps are skipped; the capability, system-init and split steps
    // still run.
    EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"cap", "sysinit", "split"}));
    // Restores the stored configuration so the device type and channel numbers set here do not
    // leak into later tests.
    SlaveResetSysCfg();
}

// Each module sets its own hook: one setter leaves the others alone, and every step still missing is
// one line of its own while the command goes on with the rest.
TEST_F(SlaveCmdTest, SetUpStepsAreSetOneByOneAndMissingOnesSaySo) {
    struct Case {
        std::vector<const char*> set;      // hooks set
        std::vector<std::string> calls;    // steps run
        std::vector<const char*> missing;  // named in a line each
    } cases[] = {
        {{}, {}, {"Comm_SetHvrCap", "SampleSysInit", "Comm_InitVpssChnMap", "HwSplitDevInit", "SplitCreate"}},
        {{"sysinit"}, {"sysinit"}, {"Comm_SetHvrCap", "Comm_InitVpssChnMap", "HwSplitDevInit", "SplitCreate"}},
        {{"split", "cap"}, {"cap", "split"}, {"SampleSysInit", "Comm_InitVpssChnMap", "HwSplitDevInit"}},
        {{"map", "splitdev"}, {"map", "splitdev"}, {"Comm_SetHvrCap", "SampleSysInit", "SplitCreate"}},
    };
    // All hooks are cleared and only the listed ones set. The record is cleared after setting, so
    // only the command's own calls count.
    for (const Case& c : cases) {
        SlaveClearHooks();
        for (const char* h : c.set) {
            std::string n = h;
            // Each lambda records its step and returns 0 through a comma expression.
            if (n == "cap") SlaveSetHvrCapHook([](const HVR_CAP_S*) -> int32_t { return g_hookCalls.push_back("cap"), 0; });
            if (n == "sysinit") SlaveSetSampleSysInitHook([]() -> int32_t { return g_hookCalls.push_back("sysinit"), 0; });
            if (n == "map") SlaveSetInitVpssChnMapHook([]() -> int32_t { return g_hookCalls.push_back("map"), 0; });
            if (n == "splitdev") SlaveSetHwSplitDevInitHook([]() -> int32_t { return g_hookCalls.push_back("splitdev"), 0; });
            if (n == "split") SlaveSetSplitCreateHook([]() -> int32_t { return g_hookCalls.push_back("split"), 0; });
        }
        g_hookCalls.clear();
        // An all-zero 156-byte parameter block.
        PCIV_MSG_S m = Cmd(96, {}, 156);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(Run(&m));
        std::string out = ::testing::internal::GetCapturedStdout();
        // Steps run in the fixed order whatever order the hooks were set in: setting "split"
        // before "cap" still runs cap first.
        EXPECT_EQ(g_hookCalls, c.calls);
        size_t lines = 0;
        // Counts every occurrence of the phrase. The count must equal the number of unset steps.
        for (size_t p = out.find("is not available"); p != std::string::npos; p = out.find("is not available", p + 1)) ++lines;
        EXPECT_EQ(lines, c.missing.size()) << out;
        for (const char* name : c.missing) {
            EXPECT_NE(out.find(std::string(name) + " is not available on this slave"), std::string::npos) << name;
        }
    }
    // Restores the stored configuration after the parameter commands.
    SlaveResetSysCfg();
}

TEST_F(SlaveCmdTest, RepeatedSenderCommandStopsTheEarlierSender) {
    MapPorts();
    // Two 10s in a row, then an 11. The second 10 replaces the first sender on the same slot.
    for (uint32_t code : {10u, 10u, 11u}) {
        PCIV_TRANS_CHN_S* slot = code == 10 ? PcivGetVencTrans() : PcivGetJpegTrans();
        if (code == 11) SlaveStopSender(PcivGetVencTrans());  // the pool has one block
        // Word 2 is the ring size and words 4 and 5 the notice and acknowledgement ports. Word 0
        // is 7 here, yet the check below finds the target is 0.
        PCIV_MSG_S m = code == 10 ? Cmd(code, {7, 0, 32 * 1024, 0x40100000, 101, 102})
                                  : Cmd(code, {7, 0, 32 * 1024, 0x40100000, 103, 104});
        ASSERT_TRUE(Run(&m));
        EXPECT_EQ(m.stMsgHead.s32Result, 0) << code;
        auto* s = static_cast<PCIV_TRANS_SENDER_S*>(slot->pTrans.load());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->s32Target, 0) << "a sender always targets the master";
        EXPECT_EQ(slot->s32Running.load(), 1);
    }
    SlaveStopSender(PcivGetJpegTrans());
    // A 1 MiB ring fits no pool block, so the command answers -1.
    PCIV_MSG_S tooBig = Cmd(10, {0, 0, 1 << 20, 0x40100000, 101, 102});
    ASSERT_TRUE(Run(&tooBig));
    EXPECT_EQ(tooBig.stMsgHead.s32Result, -1);
    // The refused command leaves the slot empty and stopped, as SlaveStopSender left it.
    EXPECT_EQ(PcivGetVencTrans()->pTrans.load(), nullptr);
    EXPECT_EQ(PcivGetVencTrans()->s32Running.load(), 0);
}

// Thread starts since the last reset; each case sets it back to 0.
std::atomic<int> g_started{0};

// A thread body that only counts its start. It lets a test see whether a command launched its
// thread, without any thread reading the port.
void* CountingThread(void*) {
    ++g_started;
    return nullptr;
}

TEST_F(SlaveCmdTest, DecoderSlotsMapTheMastersBufferThroughTheWindow) {
    MapPorts();
    SlaveSetVdecStreamThread(CountingThread);
    SlaveSetOsdBufferThread(CountingThread);
    SLAVE_SYS_PARAM_S p{};
    // Decoder channels start at 16. The cases show 16 to 23 accepted as slots 0 to 7, and 15 and
    // 24 refused.
    p.u32FirstDecChn = 16;
    p.u32ChnEnd = 8;
    SlaveStoreSysParam(&p);
    // With this base, a master address of local + 0x60800000 wraps back to the local address.
    PcivSetWindowBase(0x9f800000u);
    // Local memory for the master's buffer, addressed by the master through the window.
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(64 * 1024);
    ASSERT_NE(phys, 0u);
    uint32_t master = phys + 0x60800000u;

    struct Case {
        uint32_t chn;
        int32_t status;
        int slot;
    } cases[] = {{15, -1, -1}, {24, -1, -1}, {16, 0, 0}, {23, 0, 7}, {23, 0, 7}};
    for (const Case& c : cases) {
        g_started = 0;
        // Slot s uses the plan's ports 105 + 2s and 106 + 2s. The refused cases use 105.
        uint32_t notice = c.slot < 0 ? 105 : 105 + 2 * static_cast<uint32_t>(c.slot);
        // Word 2 is the buffer size, word 3 the master buffer address, words 4 and 5 the notice
        // and acknowledgement ports, and word 6 the decoder channel.
        PCIV_MSG_S m = Cmd(16, {0, 0, 4096, master, notice, notice + 1, c.chn});
        ASSERT_TRUE(Run(&m));
        EXPECT_EQ(m.stMsgHead.s32Result, c.status) << c.chn;
        // A refused channel starts no thread.
        if (c.slot < 0) {
            EXPECT_EQ(g_started.load(), 0);
            continue;
        }
        PCIV_TRANS_CHN_S* slot = PcivGetChnTrans(c.slot);
        auto* r = static_cast<PCIV_TRANS_RECEIVER_S*>(slot->pTrans.load());
        ASSERT_NE(r, nullptr);
        // The slot keeps its decoder channel, for example 23 for slot 7.
        EXPECT_EQ(slot->u32Arg.load(), c.chn);
        EXPECT_EQ(slot->s32Running.load(), 1);
        while (g_started.load() == 0) sched_yield();
        EXPECT_EQ(r->u32NoticePort, notice);
        uint32_t first = 0;
        ASSERT_TRUE(mem::Ram::Local().Read(phys, &first, 4));
        EXPECT_EQ(first, 0x777777u) << "the mapping lands on the local block";
        // Clears the first word so the next case sees its own mapping's value, not this one's.
        mem::Ram::Local().Write(phys, "\0\0\0\0", 4);
    }
    g_started = 0;
    // Command 58 has the same words as 16 without the channel, here on the OSD ports 123 and 124.
    PCIV_MSG_S osd = Cmd(58, {0, 0, 4096, master, 123, 124});
    ASSERT_TRUE(Run(&osd));
    EXPECT_EQ(osd.stMsgHead.s32Result, 0);
    while (g_started.load() == 0) sched_yield();
    EXPECT_NE(PcivGetOsdTrans()->pTrans.load(), nullptr);
    // 0x30000000 plus the base lands at 0xCF800000.
    PCIV_MSG_S unmapped = Cmd(58, {0, 0, 4096, 0x30000000, 123, 124});
    ASSERT_TRUE(Run(&unmapped));
    EXPECT_EQ(unmapped.stMsgHead.s32Result, -1) << "a buffer outside RAM cannot be mapped";
    EXPECT_EQ(PcivGetOsdTrans()->s32Running.load(), 1) << "the running receiver goes on";
    // Stops all eight decoder slots and the OSD slot, whether or not this test started them.
    for (int i = 0; i < 8; ++i) SlaveStopReceiver(PcivGetChnTrans(i));
    SlaveStopReceiver(PcivGetOsdTrans());
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

// Until the decode work installs the receiver threads, nothing would read or acknowledge the
// master's notices: the commands say so and answer -1, and set nothing up.
TEST_F(SlaveCmdTest, ReceiverCommandsWithoutTheirThreadAnswerMinusOne) {
    // No thread setter runs in this test. With the first decoder channel at 0, decoder channel 0
    // is slot 0.
    MapPorts();
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(4096);
    SLAVE_SYS_PARAM_S p{};
    p.u32FirstDecChn = 0;
    SlaveStoreSysParam(&p);
    struct Case {
        PCIV_MSG_S msg;
        const char* line;
        PCIV_TRANS_CHN_S* slot;
    } cases[] = {
        {Cmd(16, {0, 0, 4096, phys + 0x60800000u, 105, 106, 0}), "SlaveVdecStreamThread is not available",
         PcivGetChnTrans(0)},
        {Cmd(58, {0, 0, 4096, phys + 0x60800000u, 123, 124}), "SlaveOsdBufferThread is not available",
         PcivGetOsdTrans()},
    };
    // Each command answers -1, prints the name of the thread it lacks, and leaves its slot empty
    // and stopped.
    for (Case& c : cases) {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(Run(&c.msg));
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.msg.stMsgHead.s32Result, -1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(c.slot->pTrans.load(), nullptr);
        EXPECT_EQ(c.slot->s32Running.load(), 0);
    }
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

// A stream may only use ports the port map opened, never the command port, only the master as its
// target, and never a port that another reader of this side already reads.
TEST_F(SlaveCmdTest, StreamSetUpRefusesPortsAndTargetsItCannotServe) {
    MapPorts();
    SlaveSetVdecStreamThread(CountingThread);
    SlaveSetOsdBufferThread(CountingThread);
    SLAVE_SYS_PARAM_S p{};
    p.u32FirstDecChn = 0;
    SlaveStoreSysParam(&p);
    PcivSetWindowBase(0x9f800000u);
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(64 * 1024);
    uint32_t m = phys + 0x60800000u;
    // A running encoded-video sender reads 102.
    PCIV_MSG_S venc = Cmd(10, {0, 0, 32 * 1024, 0x40100000, 101, 102});
    ASSERT_TRUE(Run(&venc));
    ASSERT_EQ(venc.stMsgHead.s32Result, 0);
    struct Case {
        const char* what;
        PCIV_MSG_S msg;
        const char* line;
    } cases[] = {
        {"receiver on a port the map did not open", Cmd(16, {0, 0, 4096, m, 150, 106, 1}), "was not opened by the port map"},
        {"acknowledgements on a port the map did not open", Cmd(16, {0, 0, 4096, m, 107, 151, 1}), "port 151 was not opened"},
        {"receiver on the command port", Cmd(16, {0, 0, 4096, m, 100, 106, 1}), "port 100 was not opened"},
        {"receiver beyond the ports", Cmd(16, {0, 0, 4096, m, 0xFFFFFFFFu, 106, 1}), "was not opened"},
        {"receiver from another chip", Cmd(16, {5, 0, 4096, m, 107, 108, 1}), "target 5 is not the master"},
        {"OSD from another chip", Cmd(58, {1, 0, 4096, m, 123, 124}), "target 1 is not the master"},
        {"receiver on the time-set port", Cmd(16, {0, 0, 4096, m, 121, 108, 1}), "is read already as the time-set port"},
        {"receiver on a sender's acknowledgements", Cmd(16, {0, 0, 4096, m, 102, 108, 1}), "read already as another stream"},
        {"sender acknowledged on the title port", Cmd(11, {0, 0, 4096, 0x40100000, 103, 123}), "read already as the title port"},
        {"sender acknowledged on a port the map did not open", Cmd(11, {0, 0, 4096, 0x40100000, 103, 160}), "port 160 was not opened"},
    };
    // Each case is refused before anything starts: slot 1 and the JPEG slot stay empty, and no
    // counting thread runs.
    for (Case& c : cases) {
        g_started = 0;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(Run(&c.msg)) << c.what;
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.msg.stMsgHead.s32Result, -1) << c.what;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(PcivGetChnTrans(1)->pTrans.load(), nullptr) << c.what;
        EXPECT_EQ(PcivGetJpegTrans()->pTrans.load(), nullptr) << c.what;
        EXPECT_EQ(g_started.load(), 0) << c.what;
    }
    EXPECT_NE(PcivGetVencTrans()->pTrans.load(), nullptr) << "refusals leave the running sender alone";
    // The same request on the right ports is taken.
    PCIV_MSG_S ok = Cmd(16, {0, 0, 4096, m, 107, 108, 1});
    ASSERT_TRUE(Run(&ok));
    EXPECT_EQ(ok.stMsgHead.s32Result, 0);
    // A repeated command may keep its own ports.
    ok = Cmd(16, {0, 0, 4096, m, 107, 108, 1});
    ASSERT_TRUE(Run(&ok));
    EXPECT_EQ(ok.stMsgHead.s32Result, 0);
    // A second stream may not read the notices of the first.
    PCIV_MSG_S twice = Cmd(16, {0, 0, 4096, m, 107, 110, 2});
    ASSERT_TRUE(Run(&twice));
    // Channel 2 asks for slot 1's notice port 107 while slot 1 reads it.
    EXPECT_EQ(twice.stMsgHead.s32Result, -1);
    SlaveStopReceiver(PcivGetChnTrans(1));
    SlaveStopSender(PcivGetVencTrans());
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

// Counters for the whole process, never reset, so tests compare differences.
std::atomic<int> g_receiversStarted{0};
std::atomic<int> g_receiversEnded{0};

// A receiver thread as the decode work writes it: it waits for notices without a time limit; the
// slot's stop ends the wait.
void* ReceiverLoop(void* arg) {
    auto* slot = static_cast<PCIV_TRANS_CHN_S*>(arg);
    // The receiver record is read once, when the thread starts.
    auto* r = static_cast<PCIV_TRANS_RECEIVER_S*>(slot->pTrans.load());
    ++g_receiversStarted;
    while (slot->s32Running.load()) {
        uint8_t* addr;
        uint32_t len;
        // Each successful read is released at once, which acknowledges it. The receiver tests take
        // those acknowledgements on the notice port plus one.
        if (PCIV_Trans_GetData(r, &addr, &len) == 0) PCIV_Trans_ReleaseData(r, addr, len);
    }
    ++g_receiversEnded;
    return nullptr;
}

TEST_F(SlaveCmdTest, RepeatedReceiverCommandStopsTheEarlierThread) {
    MapPorts();
    SlaveSetVdecStreamThread(ReceiverLoop);
    SLAVE_SYS_PARAM_S p{};
    p.u32FirstDecChn = 0;
    SlaveStoreSysParam(&p);
    PcivSetWindowBase(0x9f800000u);
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(4096);
    const int started = g_receiversStarted.load();  // both counted for the whole process
    const int ended = g_receiversEnded.load();
    // The same command three times on decoder channel 2, with ports 109 and 110.
    for (int i = 0; i < 3; ++i) {
        PCIV_MSG_S m = Cmd(16, {0, 0, 4096, phys + 0x60800000u, 109, 110, 2});
        ASSERT_TRUE(Run(&m));
        ASSERT_EQ(m.stMsgHead.s32Result, 0);
        // The earlier thread has ended by the time the command returns.
        EXPECT_EQ(g_receiversEnded.load() - ended, i);
        while (g_receiversStarted.load() - started != i + 1) sched_yield();
    }
    SlaveStopReceiver(PcivGetChnTrans(2));
    // Stopping the slot ends the third thread before the call returns.
    EXPECT_EQ(g_receiversEnded.load() - ended, 3);
    EXPECT_EQ(PcivGetChnTrans(2)->pTrans.load(), nullptr);
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

// The capture work's fetch thread holds the slot's lock while it retries a full ring for as long as
// the sender runs. A master that acknowledges nothing keeps the ring full; a repeated command 10 must
// still be answered, every time.
TEST_F(SlaveCmdTest, RepeatedSenderCommandIsAnsweredWhileTheFetchThreadWaitsForRoom) {
    MapPorts();
    PCIV_TRANS_CHN_S* slot = PcivGetVencTrans();
    PCIV_MSG_S first = Cmd(10, {0, 0, 32 * 1024, 0x40100000, 101, 102});
    ASSERT_TRUE(Run(&first));
    ASSERT_EQ(first.stMsgHead.s32Result, 0);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> retries{0};
    // Acts as the fetch thread: under the slot lock it pins the write position one byte short of
    // the ring's size and retries a 100-byte write offset until the slot stops. The lock is
    // dropped only between outer iterations, which also picks up a replacing sender.
    std::thread fetch([&] {
        while (!done.load()) {
            std::lock_guard<std::mutex> lock(slot->mtxTrans);
            auto* sender = static_cast<PCIV_TRANS_SENDER_S*>(slot->pTrans.load());
            // The lock_guard ends with this iteration, so the lock is released before the next
            // try.
            if (sender == nullptr) continue;
            // The ring is full up to its last byte and nothing is acknowledged.
            sender->u32WritePos = sender->u32RemoteSize - 1;
            uint32_t off = 0;
            while (slot->s32Running.load() && Trans_GetWriteOffset(sender, 100, &off) != 0) {
                ++retries;
                sched_yield();
            }
        }
    });
    for (int round = 0; round < 3; ++round) {
        uint64_t seen = retries.load();
        while (retries.load() < seen + 100) sched_yield();  // the fetch thread holds the lock, retrying
        // The command runs on its own thread, so a hang shows up here instead of blocking the
        // test.
        auto answered = std::async(std::launch::async, [] {
            PCIV_MSG_S again = Cmd(10, {0, 0, 32 * 1024, 0x40100000, 101, 102});
            PCIV_RunCmd(&again);
            return again.stMsgHead.s32Result;
        });
        // Only a guard against a hang: the command takes one retry of the fetch thread.
        if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "command 10 blocked behind the fetch thread";
            // A future from std::async blocks in its destructor until its task ends, so a hung
            // command could not be left behind. The process is stopped instead.
            std::abort();
        }
        EXPECT_EQ(answered.get(), 0) << round;
    }
    // `done` is set first, then the stop ends the retry loop, so the fetch thread exits and can be
    // joined.
    done = true;
    SlaveStopSender(slot);
    fetch.join();
}

// The OSD notices and the titles share the title port: the OSD thread reads its notices through the
// title-port reader, and the titles still reach the title thread.
std::atomic<int> g_osdNotices{0};

// Reads the OSD notices and counts each one before releasing it.
void* OsdLoop(void* arg) {
    auto* slot = static_cast<PCIV_TRANS_CHN_S*>(arg);
    auto* r = static_cast<PCIV_TRANS_RECEIVER_S*>(slot->pTrans.load());
    while (slot->s32Running.load()) {
        uint8_t* addr;
        uint32_t len;
        if (PCIV_Trans_GetData(r, &addr, &len) == 0) {
            ++g_osdNotices;
            PCIV_Trans_ReleaseData(r, addr, len);
        }
    }
    return nullptr;
}

TEST_F(SlaveCmdTest, OsdNoticesAndTitlesShareTheTitlePort) {
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    MapPorts();
    // The OSD receiver listens on the title port 123, with acknowledgements on 124.
    SlaveSetOsdBufferThread(OsdLoop);
    PcivSetWindowBase(0x9f800000u);
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(4096);
    PCIV_MSG_S osd = Cmd(58, {0, 0, 4096, phys + 0x60800000u, 123, 124});
    ASSERT_TRUE(Run(&osd));
    ASSERT_EQ(osd.stMsgHead.s32Result, 0);
    const int notices = g_osdNotices.load();  // counted for the whole process
    // A notice of bytes 0 to 64. Only its sequence number changes per send.
    PCIV_TRANS_NOTICE_S n{0, 64, 0};
    char name[32] = "Font";
    for (uint32_t i = 0; i < 10; ++i) {
        n.u32Seq = i;
        ASSERT_TRUE(master.SendMsg(123, PCIV_MSGTYPE_NOTIFY, &n, sizeof(n)));
        // On the same port, each notice is followed by a 32-byte title whose type alternates
        // between 0 and 1.
        ASSERT_TRUE(master.SendMsg(123, i % 2, name, sizeof(name)));
    }
    PCIV_MSG_S title;
    // The title reader receives the ten titles in order and none of the notices.
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(HwPCIV_ReadMessageTimeout(&title, 10000, nullptr), 0) << i;
        EXPECT_EQ(title.stMsgHead.u32MsgType, i % 2);
        EXPECT_EQ(title.stMsgHead.u32MsgLen, 32u);
    }
    varnelle::testing::FakeChip::Record ack;
    // The OSD thread acknowledges each notice on 124 as type 19, with the sequence number in word
    // 2.
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(master.Take(124, &ack)) << i;
        EXPECT_EQ(ack.msg.stMsgHead.u32MsgType, 19u);
        EXPECT_EQ(ack.msg.au32Payload[2], i) << "acknowledged in order";
    }
    EXPECT_EQ(g_osdNotices.load() - notices, 10);
    // Stopping the OSD slot gives the notices back to the title reader's general queue.
    SlaveStopReceiver(PcivGetOsdTrans());
    ASSERT_TRUE(master.SendMsg(123, PCIV_MSGTYPE_NOTIFY, &n, sizeof(n)));
    ASSERT_EQ(HwPCIV_ReadMessageTimeout(&title, 10000, nullptr), 0);
    // With the OSD slot stopped, the notice reaches the title reader as a message of type 18.
    EXPECT_EQ(title.stMsgHead.u32MsgType, 18u);
    PCIV_TitlePortStop();
    mem::ZoneAllocator::Local().Free(phys);
}

// The record word the playback hook last saw; it stays 0 when the hook is not called.
uint32_t g_playRec = 0;

TEST_F(SlaveCmdTest, PlaybackParametersNeedTheTableAndAValidRecord) {
    // 2376 bytes of parameters with the record number in word 4. No hook is set yet, so the
    // command only prints.
    PCIV_MSG_S m = Cmd(64, {0, 0, 0, 0, 3}, 2376);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(Run(&m));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("the playback table is not available"), std::string::npos);
    SlaveSetPlayParamsHook([](const uint8_t* p) -> int32_t {
        // Byte 16 is word 4, the record number.
        std::memcpy(&g_playRec, p + 16, 4);
        return 0;
    });
    // 48 and 0xFFFFFFFF are refused without reaching the hook; 47 is passed on.
    for (uint32_t rec : {48u, 0xFFFFFFFFu, 47u}) {
        g_playRec = 0;
        m = Cmd(64, {0, 0, 0, 0, rec}, 2376);
        Run(&m);
        EXPECT_EQ(g_playRec, rec == 47 ? 47u : 0u) << rec;
    }
    // A message shorter than the parameters would copy whatever an earlier command left behind.
    g_playRec = 0;
    // 2372 bytes, one word short, so the hook is not called.
    m = Cmd(64, {0, 0, 0, 0, 5}, 2372);
    Run(&m);
    EXPECT_EQ(g_playRec, 0u);
}

TEST_F(SlaveCmdTest, CascadePositionsFollowThePlaybackMode) {
    SLAVE_SYS_PARAM_S p{};
    p.u32ChnStart = 0;
    // Channels 0 to 4, and two decoders starting at channel 4.
    p.u32ChnEnd = 4;
    p.u32FirstDecChn = 4;
    p.u32DecNum = 2;
    SlaveStoreSysParam(&p);
    auto vo = Registry::Get<drv::VoDriver>("/dev/vo");
    // Mode 1 binds cascade positions 0 to 3, each to the pair (7, position). Command 81 is not
    // answered.
    PCIV_MSG_S m = Cmd(81, {1});
    EXPECT_FALSE(Run(&m));
    for (MK_U32 pos = 0; pos < 4; ++pos) {
        auto bound = vo->CascadePosition(pos);
        ASSERT_TRUE(bound.has_value()) << pos;
        EXPECT_EQ(bound->first, 7);
        EXPECT_EQ(bound->second, static_cast<int>(pos));
    }
    // Mode 0 clears position 0 and binds positions 4 and 5, the two decoder channels.
    m = Cmd(81, {0});
    Run(&m);
    EXPECT_FALSE(vo->CascadePosition(0).has_value());
    EXPECT_TRUE(vo->CascadePosition(4).has_value());
    EXPECT_TRUE(vo->CascadePosition(5).has_value());
    m = Cmd(81, {2});
    Run(&m);
    EXPECT_TRUE(vo->CascadePosition(4).has_value()) << "mode 2 does nothing";
    SlaveResetSysCfg();
}

TEST_F(SlaveCmdTest, GroupResetRunsOnlyWithASecondWordOfZero) {
    // Group 40 with size code 4, left in place after the test.
    PCIV_MSG_S m = Cmd(8, {40, 4});
    Run(&m);
    auto vpss = Registry::Find("/dev/vpss");
    const unsigned long kReset = MK_VPSS_REQ_NONE(4, void);
    // Counters are zeroed after the create so only requests from command 45 are counted.
    vpss->ResetCounters();
    // With a second word of 1, no reset request is made.
    m = Cmd(45, {40, 1});
    EXPECT_FALSE(Run(&m));
    EXPECT_EQ(vpss->RequestCount(kReset), 0);
    // With a second word of 0, exactly one reset request is made.
    m = Cmd(45, {40, 0});
    EXPECT_FALSE(Run(&m));
    EXPECT_EQ(vpss->RequestCount(kReset), 1);
}

TEST_F(SlaveCmdTest, GroupCropAndCascadePattern) {
    PCIV_MSG_S m = Cmd(8, {41, 4});
    Run(&m);
    // Command 47 sets the crop of group 41. It comes back enabled and 320 wide.
    m = Cmd(47, {41, 1, 1, 8, 16, 320, 240});
    EXPECT_FALSE(Run(&m));
    VPSS_CROP_INFO_S crop{};
    ASSERT_EQ(MK_MPI_VPSS_GetGrpCrop(41, &crop), 0);
    EXPECT_EQ(crop.bEnable, 1u);
    EXPECT_EQ(crop.stCropRect.u32Width, 320u);
    // Command 83 with mode word 3 is unanswered. The check below finds cascade pattern 4 on device
    // 7.
    m = Cmd(83, {3});
    EXPECT_FALSE(Run(&m));
    MK_U32 pattern = 0;
    ASSERT_EQ(MK_MPI_VO_GetCascadePattern(7, &pattern), 0);
    EXPECT_EQ(pattern, 4u) << "whatever the mode word says";
}

// Waits up to ten seconds for `pred`.
bool Eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        sched_yield();
    }
    return true;
}

// The slot's current sender record, or null when none has been set.
PCIV_TRANS_SENDER_S* SenderOf(PCIV_TRANS_CHN_S* slot) {
    return static_cast<PCIV_TRANS_SENDER_S*>(slot->pTrans.load());
}

// One send of `len` bytes from the slot's sender, as the fetch thread makes it; the notice as the
// master reads it.
PCIV_TRANS_NOTICE_S SendFrom(PCIV_TRANS_CHN_S* slot, varnelle::testing::FakeMaster* master, uint32_t len) {
    {
        std::lock_guard<std::mutex> lock(slot->mtxTrans);
        // The bytes are 0x5A, written to the sender's local buffer and then sent as one notice.
        std::vector<uint8_t> data(len, 0x5A);
        EXPECT_EQ(PCIV_Trans_WriteLocBuf(SenderOf(slot), data.data(), len), 0);
        EXPECT_EQ(PCIV_Trans_SendData(SenderOf(slot)), 0);
    }
    varnelle::testing::FakeChip::Record r{};
    // The master takes the notice from the slot's notice port. From an empty ring, two sends of
    // 8000 give starts of 0 and 8000.
    EXPECT_TRUE(master->Take(slot->u32NoticePort.load(), &r));
    return *reinterpret_cast<const PCIV_TRANS_NOTICE_S*>(r.msg.au32Payload);
}

// A repeated command 10 makes a sender that takes nothing of the ring it replaces: not what is queued
// on its acknowledgement port when it starts, nor what the master's old reader sends late, though its
// ranges lie inside what the new ring has sent and not had acknowledged; nor one out of order, or past
// what it sent. Refusals are counted and said once a while.
TEST_F(SlaveCmdTest, ARepeatedSenderTakesNoAcknowledgementOfTheRingItReplaced) {
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    MapPorts();
    PCIV_TRANS_CHN_S* slot = PcivGetVencTrans();
    auto start = [] {
        PCIV_MSG_S m = Cmd(10, {0, 0, 32 * 1024, 0x40100000, 101, 102});
        Run(&m);
        return m.stMsgHead.s32Result;
    };
    // Acknowledges bytes [start, end) under sequence `seq` on port 102, the encoded-video
    // acknowledgement port.
    auto ack = [&](uint32_t start, uint32_t end, uint32_t seq) {
        PCIV_TRANS_NOTICE_S a = {start, end, seq};
        ASSERT_TRUE(master.SendMsg(102, PCIV_MSGTYPE_FREE, &a, sizeof(a)));
    };
    // Acknowledgements of an earlier ring, still queued when the command comes.
    ack(0, 8000, 0);
    ack(0, 16000, 1);
    ASSERT_TRUE(Eventually([] { return varnelle::mcc::QueuedMessages(0, 102) == 2; }));
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(varnelle::mcc::QueuedMessages(0, 102), 0u) << "dropped before the new sender reads";
    // The new ring's first two sends start at 0 and 8000.
    EXPECT_EQ(SendFrom(slot, &master, 8000).u32Start, 0u);
    EXPECT_EQ(SendFrom(slot, &master, 8000).u32Start, 8000u);
    // The master holds those acknowledgements and sends 10 again for the same ring; its new reader
    // takes the new ring's first notices, [0, 5000) to [15000, 20000), and only then does what the old
    // reader held arrive.
    ASSERT_EQ(start(), 0);
    // The sender made by this second 10; the checks below read its state.
    PCIV_TRANS_SENDER_S* s = SenderOf(slot);
    // Four 5000-byte sends leave 20000 bytes unacknowledged, as notices 0 to 3.
    for (uint32_t i = 0; i < 4; ++i) {
        const PCIV_TRANS_NOTICE_S n = SendFrom(slot, &master, 5000);
        EXPECT_EQ(n.u32Start, i * 5000);
        EXPECT_EQ(n.u32Seq, i);
    }
    ::testing::internal::CaptureStdout();
    // The old reader's two acknowledgements cover 0 to 8000 and 8000 to 16000. Neither matches a
    // notice of the new ring, which starts at 0, 5000, 10000 and 15000.
    ack(0, 8000, 0);
    ack(8000, 16000, 1);
    ack(5000, 10000, 0);  // the second notice before the first
    ack(2500, 10000, 0);  // from inside the first to the end of the second
    ack(0, 20064, 0);     // 64 bytes past the latest notice
    // Waits until all five are refused, or stops early if one was taken, which the next check then
    // reports.
    EXPECT_TRUE(Eventually([&] { return s->u64AckRefused.load() == 5 || s->u32ReadPos.load() != 0; }));
    EXPECT_EQ(s->u32ReadPos.load(), 0u);
    // The ring is full for what the master has not read: nothing goes over it.
    {
        // The ring holds 32768 bytes. 20000 held plus 8000 is 28000 and fits; another 8000 would
        // need 36000, so that send fails.
        std::lock_guard<std::mutex> lock(slot->mtxTrans);
        std::vector<uint8_t> data(8000, 0x5A);
        EXPECT_EQ(PCIV_Trans_WriteLocBuf(s, data.data(), 8000), 0);
        EXPECT_EQ(PCIV_Trans_SendData(s), 0);  // after 20000
        EXPECT_EQ(PCIV_Trans_WriteLocBuf(s, data.data(), 8000), 0);
        EXPECT_EQ(PCIV_Trans_SendData(s), -1);
    }
    // The right ones, one and then two at once.
    ack(0, 5000, 0);
    EXPECT_TRUE(Eventually([&] { return s->u32ReadPos.load() == 5000; }));
    // One acknowledgement covering notices 1 and 2 together moves the read position from 5000 to
    // 15000.
    ack(5000, 15000, 1);
    EXPECT_TRUE(Eventually([&] { return s->u32ReadPos.load() == 15000; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s->u64AckRefused.load(), 5u);
    // The five refusals produce a single "bad acknowledgement" line.
    const size_t line = out.find("bad acknowledgement");
    EXPECT_NE(line, std::string::npos) << out;
    EXPECT_EQ(line, out.rfind("bad acknowledgement")) << "said once\n" << out;
    SlaveStopSender(slot);
}

// A receiver thread whose decoder holds it up: it reads nothing until its slot stops, so the master's
// notices queue on the port.
void* StalledReceiver(void* arg) {
    // Waits with no time limit on the slot's stop descriptor and returns when it fires.
    PCIV_WaitReadable(static_cast<PCIV_TRANS_CHN_S*>(arg)->stop.fd(), -1, nullptr);
    return nullptr;
}

// What is queued on the notice port when 16 or 58 comes was sent for the receiver it replaces: the new
// receiver's first acknowledgement is of the first notice sent after the command, under
// its sequence number 0.
TEST_F(SlaveCmdTest, ARepeatedReceiverTakesNoneOfTheNoticesQueuedForTheOneItReplaced) {
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    MapPorts();
    SLAVE_SYS_PARAM_S p{};
    // All-zero parameters, so decoder channel 2 is slot 2.
    SlaveStoreSysParam(&p);
    PcivSetWindowBase(0x9f800000u);
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(4096);
    const uint32_t m = phys + 0x60800000u;
    struct Case {
        const char* what;
        PCIV_MSG_S cmd;
        uint32_t notice, ack;
        PCIV_TRANS_CHN_S* slot;
    } cases[] = {
        {"decoder slot", Cmd(16, {0, 0, 4096, m, 109, 110, 2}), 109, 110, PcivGetChnTrans(2)},
        {"OSD slot", Cmd(58, {0, 0, 4096, m, 119, 120}), 119, 120, PcivGetOsdTrans()},
        {"OSD slot on the title port", Cmd(58, {0, 0, 4096, m, 123, 124}), 123, 124, PcivGetOsdTrans()},
    };
    for (Case& c : cases) {
        // The first receiver stalls, so the notices sent next stay queued on the port.
        SlaveSetVdecStreamThread(StalledReceiver);
        SlaveSetOsdBufferThread(StalledReceiver);
        PCIV_MSG_S first = c.cmd;
        ASSERT_TRUE(Run(&first));
        ASSERT_EQ(first.stMsgHead.s32Result, 0) << c.what;
        // The title port's reader too holds up: the notices wait on the port.
        PCIV_TitlePortStop();
        for (uint32_t i = 0; i < 3; ++i) {
            // Three old notices, sequences 0 to 2, all covering bytes 100 to 164.
            PCIV_TRANS_NOTICE_S old = {100, 164, i};
            ASSERT_TRUE(master.SendMsg(c.notice, PCIV_MSGTYPE_NOTIFY, &old, sizeof(old)));
        }
        // All three must be on the port before the command comes.
        ASSERT_TRUE(Eventually([&] { return varnelle::mcc::QueuedMessages(0, static_cast<int>(c.notice)) == 3; }));
        SlaveSetVdecStreamThread(ReceiverLoop);
        SlaveSetOsdBufferThread(ReceiverLoop);
        // The repeated command starts a receiver that reads.
        PCIV_MSG_S again = c.cmd;
        ASSERT_TRUE(Run(&again));
        ASSERT_EQ(again.stMsgHead.s32Result, 0) << c.what;
        // A notice sent after the command, under sequence 0. The first acknowledgement must be
        // this one, which shows the three queued notices were dropped.
        PCIV_TRANS_NOTICE_S fresh = {200, 264, 0};
        ASSERT_TRUE(master.SendMsg(c.notice, PCIV_MSGTYPE_NOTIFY, &fresh, sizeof(fresh)));
        varnelle::testing::FakeChip::Record r{};
        ASSERT_TRUE(master.Take(c.ack, &r)) << c.what;
        const auto* a = reinterpret_cast<const PCIV_TRANS_NOTICE_S*>(r.msg.au32Payload);
        EXPECT_EQ(a->u32Start, 200u) << c.what;
        EXPECT_EQ(a->u32End, 264u) << c.what;
        EXPECT_EQ(a->u32Seq, 0u) << c.what;
        SlaveStopReceiver(c.slot);
    }
    PCIV_TitlePortStop();
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

// A refused 10, 16 or 58 leaves the running sender or receiver as it was: its record, ring or buffer,
// ports, what it held, its sequence numbers and its thread, which goes on serving the master.
TEST_F(SlaveCmdTest, ARefusedStartLeavesTheRunningStreamAsItWas) {
    varnelle::testing::FakeMaster master;
    ASSERT_TRUE(master.ok());
    MapPorts();
    SlaveSetVdecStreamThread(ReceiverLoop);
    SlaveSetOsdBufferThread(ReceiverLoop);
    SLAVE_SYS_PARAM_S p{};
    SlaveStoreSysParam(&p);
    PcivSetWindowBase(0x9f800000u);
    uint32_t phys = mem::ZoneAllocator::Local().Allocate(4096);
    const uint32_t m = phys + 0x60800000u;
    const uint32_t outside = 0x30000000u;                       // beyond the slave's memory once mapped
    // 0xC0000000 - 2048 - 0x9f800000 is 0x207FF800, which the window maps to 0xBFFFF800. A
    // 4096-byte buffer there runs 2048 bytes past 0xC0000000.
    const uint32_t pastEnd = 0xC0000000u - 2048 - 0x9f800000u;  // its last 2048 bytes
    PCIV_TRANS_CHN_S* venc = PcivGetVencTrans();
    PCIV_TRANS_CHN_S* dec = PcivGetChnTrans(2);
    PCIV_TRANS_CHN_S* osd = PcivGetOsdTrans();
    PCIV_MSG_S start[] = {Cmd(10, {0, 0, 32 * 1024, 0x40100000, 101, 102}), Cmd(16, {0, 0, 4096, m, 109, 110, 2}),
                          Cmd(58, {0, 0, 4096, m, 123, 124})};
    for (PCIV_MSG_S& c : start) {
        ASSERT_TRUE(Run(&c));
        ASSERT_EQ(c.stMsgHead.s32Result, 0);
    }
    // The sender has sent one notice and holds 100 bytes more; each receiver has acknowledged one.
    const PCIV_TRANS_NOTICE_S sent = SendFrom(venc, &master, 1000);
    {
        std::lock_guard<std::mutex> lock(venc->mtxTrans);
        uint8_t held[100] = {};
        ASSERT_EQ(PCIV_Trans_WriteLocBuf(SenderOf(venc), held, sizeof(held)), 0);
    }
    varnelle::testing::FakeChip::Record r{};
    // Each receiver takes one notice, sequence 0, and acknowledges it on the notice port plus one.
    for (uint32_t port : {109u, 123u}) {
        PCIV_TRANS_NOTICE_S n = {0, 64, 0};
        ASSERT_TRUE(master.SendMsg(port, PCIV_MSGTYPE_NOTIFY, &n, sizeof(n)));
        ASSERT_TRUE(master.Take(port + 1, &r));
    }
    // The records as they are now. Every refused command must leave these pointers in place.
    void* const records[] = {venc->pTrans.load(), dec->pTrans.load(), osd->pTrans.load()};
    struct Case {
        const char* what;
        PCIV_MSG_S cmd;
    } cases[] = {
        {"a ring of 0 bytes", Cmd(10, {0, 0, 0, 0x40100000, 101, 102})},
        {"a ring no pool holds", Cmd(10, {0, 0, 1u << 20, 0x40100000, 101, 102})},
        {"a buffer of 0 bytes", Cmd(16, {0, 0, 0, m, 109, 110, 2})},
        {"a buffer of 2 bytes", Cmd(16, {0, 0, 2, m, 109, 110, 2})},
        {"a buffer outside memory", Cmd(16, {0, 0, 4096, outside, 109, 110, 2})},
        {"a buffer past the end", Cmd(16, {0, 0, 4096, pastEnd, 109, 110, 2})},
        {"notices the OSD receiver reads", Cmd(16, {0, 0, 4096, m, 123, 110, 2})},
        {"an OSD buffer of 2 bytes", Cmd(58, {0, 0, 2, m, 123, 124})},
        {"an OSD buffer past the end", Cmd(58, {0, 0, 4096, pastEnd, 123, 124})},
        {"notices the decoder slot reads", Cmd(58, {0, 0, 4096, m, 109, 124})},
    };
    // Each refusal is checked against all three streams, not only the one its command names.
    for (Case& c : cases) {
        ASSERT_TRUE(Run(&c.cmd)) << c.what;
        EXPECT_EQ(c.cmd.stMsgHead.s32Result, -1) << c.what;
        const PCIV_TRANS_CHN_S* slots[] = {venc, dec, osd};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(slots[i]->pTrans.load(), records[i]) << c.what;
            EXPECT_EQ(slots[i]->s32Running.load(), 1) << c.what;
        }
        // u32ReadPort is the port each stream reads: the sender its acknowledgements, the
        // receivers their notices.
        EXPECT_EQ(venc->u32ReadPort.load(), 102u) << c.what;
        EXPECT_EQ(dec->u32ReadPort.load(), 109u) << c.what;
        EXPECT_EQ(osd->u32ReadPort.load(), 123u) << c.what;
    }
    // Each goes on where it was: the sender with what it held and its read position moving, the
    // receivers acknowledging under their next sequence number.
    ASSERT_EQ(venc->pTrans.load(), records[0]);
    // The sender still holds the 100 bytes written but not sent. After one send, its next sequence
    // number is 1.
    EXPECT_EQ(PCIV_Trans_HeldBytes(SenderOf(venc)), 100u);
    EXPECT_EQ(SenderOf(venc)->u32Seq.load(), 1u);
    // Acknowledging the one notice moves the read position to that notice's end, 1000.
    ASSERT_TRUE(master.SendMsg(102, PCIV_MSGTYPE_FREE, &sent, sizeof(sent)));
    EXPECT_TRUE(Eventually([&] { return SenderOf(venc)->u32ReadPos.load() == sent.u32End; }));
    for (uint32_t port : {109u, 123u}) {
        // The receivers' next notice carries sequence 1.
        PCIV_TRANS_NOTICE_S n = {64, 128, 1};
        ASSERT_TRUE(master.SendMsg(port, PCIV_MSGTYPE_NOTIFY, &n, sizeof(n)));
        ASSERT_TRUE(master.Take(port + 1, &r)) << port;
        EXPECT_EQ(r.msg.au32Payload[2], 1u) << port;
    }
    SlaveStopSender(venc);
    SlaveStopReceiver(dec);
    SlaveStopReceiver(osd);
    PCIV_TitlePortStop();
    mem::ZoneAllocator::Local().Free(phys);
    SlaveResetSysCfg();
}

}  // namespace

// The lines a failing handler prints carry the handler's own name and source file, as the master's
// log readers expect.
TEST_F(SlaveCmdTest, FailureLinesNameTheHandler) {
    // Group 42 exists first, so the "group exists" case fails.
    PCIV_MSG_S grp = Cmd(8, {42, 4});
    Run(&grp);
    struct Case {
        const char* what;
        const char* node;      // device to fail a request of, or null
        unsigned long request;
        PCIV_MSG_S msg;
        const char* expected;  // in the printed line
    } cases[] = {
        {"window pools", "/dev/pciv", PCIV_WINVBDESTROY_CTRL, Cmd(19, {1}, 68), "Func:Pciv_SlaveInitWinVb,"},
        {"osd buffers", "/dev/pciv", PCIV_MALLOC_CTRL, Cmd(57, {0, 0, 4096, 1}, 80),
         "Ostrel: ../pci/pciv_slave.c,Pciv_SlaveINIT_OSD_MALLOC,Line"},
        {"base window", "/dev/pciv", PCIV_GETBASEWINDOW_CTRL, Cmd(96, {}, 156),
         "==>SlaveSysParamsInit("},
        {"group exists", nullptr, 0, Cmd(8, {42, 4}), "==>SlaveStartVpss("},
        {"display attribute", nullptr, 0, Cmd(46, {99, 0, 0, 0, 0, 0, 0, 0, 0}), "==>SlaveVoChnAttrConfig("},
        {"group crop", nullptr, 0, Cmd(47, {43, 1, 1, 8, 16, 320, 240}), "==>SlaveSetVpssGrpGrop("},
        {"split mode", nullptr, 0, Cmd(83, {3}), "Ostrel: ../pci/pciv_slave.c,SlaverSetVoSplitMode,Line"},
    };
    for (Case& c : cases) {
        // Each case injects at most one failing request, captures what the run prints, and clears
        // the fault at once so it cannot reach the next case.
        if (c.node) Registry::Find(c.node)->FailRequest(c.request, -1, 1, EIO);
        ::testing::internal::CaptureStdout();
        Run(&c.msg);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (c.node) Registry::Find(c.node)->ClearFaults();
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.what << ": " << out;
    }
    // The base-window case ran command 96, which stores parameters, so the configuration is reset.
    SlaveResetSysCfg();
}
