/*
 * Exercises the MK_MPI_PCIV calls against a PCIV driver installed once per suite on a private bus.
 * Each test checks both the code a call returns and the driver state it leaves behind: channel
 * flags, window blocks, and open and request counts. The master's RAM is created once for the
 * suite. Each test starts with injected faults and counters cleared, and arms FailRequest or
 * FailOpen just before the call it targets. Opened channel descriptors persist for the process, so
 * tests of first-open behaviour draw fresh channels from UnopenedChannel.
 */
#include "sdk/pciv/mpi_pciv.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/test_bus.h"

#include "platform/dev/driver.h"
#include "platform/drivers/pciv/pciv_driver.h"
#include "platform/mem/ram.h"

namespace {

using varnelle::dev::Driver;
using varnelle::dev::Registry;
namespace drivers = varnelle::drivers;
namespace mem = varnelle::mem;

// A driver error code the API is expected to hand back unchanged rather than translate it.
constexpr MK_S32 kBusy = static_cast<MK_S32>(0xA01A8012u);

class PcivTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        varnelle::host::UsePrivateBus("pciv");
        setenv("VARNELLE_CHIP", "1", 1);
        drivers::InstallPcivDriver();
        // The DMA test reads its copied bytes back from this region, so it must exist before any
        // test runs.
        s_master = new mem::Ram(mem::RamPath(0), 0, mem::kMasterRamSize, true);
        ASSERT_TRUE(s_master->ok());
    }
    // Clearing faults keeps a FailRequest whose count a test did not use up from failing calls in
    // the next test.
    void SetUp() override {
        driver()->ClearFaults();
        driver()->ResetCounters();
    }
    static std::shared_ptr<Driver> driver() { return Registry::Find("/dev/pciv"); }
    // A channel's descriptor stays open for the whole process: a test of first calls takes a channel
    // no call has opened yet, so that it holds when repeated.
    static MK_S32 UnopenedChannel() {
        // Starts above 3 and stays below 127, the channels other tests use, so calls return 4, 5,
        // … 126 and then -1 once those 123 are spent.
        static MK_S32 next = 4;
        return next < 127 ? next++ : -1;
    }
    static mem::Ram* s_master;
};
mem::Ram* PcivTest::s_master = nullptr;

// Channels 128 and -1 lie outside the range and must be refused before the device is opened, which
// the zero open count confirms.
TEST_F(PcivTest, ChannelOnePastTheRangeOpensNothing) {
    PCIV_ATTR_S attr{};
    struct Case {
        MK_S32 (*call)(MK_S32);
    } cases[] = {{MK_MPI_PCIV_Destroy}, {MK_MPI_PCIV_Start}, {MK_MPI_PCIV_Stop}};
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.call(128)), 0xA01A8002u);
        EXPECT_EQ(static_cast<uint32_t>(c.call(-1)), 0xA01A8002u);
    }
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_Create(128, &attr)), 0xA01A8002u);
    MK_U32 addr[1];
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_MallocChnBuffer(-5, 4096, 1, addr)), 0xA01A8002u);
    EXPECT_EQ(driver()->OpenCount(), 0);
}

// Creating twice and destroying while started must both fail; only stop followed by destroy clears
// the created flag.
TEST_F(PcivTest, PictureChannelLifeCycle) {
    PCIV_ATTR_S attr{};
    attr.au32Word[0] = 0x1234;
    ASSERT_EQ(MK_MPI_PCIV_Create(127, &attr), 0);
    EXPECT_NE(MK_MPI_PCIV_Create(127, &attr), 0) << "created twice";
    EXPECT_EQ(MK_MPI_PCIV_Start(127), 0);
    EXPECT_TRUE(drivers::PcivChannel(127).started);
    EXPECT_EQ(drivers::PcivChannel(127).attr.au32Word[0], 0x1234u);
    EXPECT_NE(MK_MPI_PCIV_Destroy(127), 0) << "destroying a running channel";
    EXPECT_EQ(MK_MPI_PCIV_Stop(127), 0);
    EXPECT_EQ(MK_MPI_PCIV_Destroy(127), 0);
    EXPECT_FALSE(drivers::PcivChannel(127).created);
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_Create(3, nullptr)), 0xA01A8006u);
}

// The injected failure is expected to let two block requests through before failing, so the call
// must free exactly those two and leave the window-block count unchanged.
TEST_F(PcivTest, FailedMallocGivesBackWhatItTook) {
    size_t before = drivers::PcivWindowBlocks().size();
    MK_U32 addr[3] = {};
    driver()->FailRequest(PCIV_MALLOC_CTRL, static_cast<int>(0xA01A800Cu), 1, 0, 2);
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_Malloc(4096, 3, addr)), 0xA01A800Cu);
    EXPECT_EQ(drivers::PcivWindowBlocks().size(), before);
    EXPECT_EQ(driver()->RequestCount(PCIV_FREE_CTRL), 2);

    // 5000 bytes spans more than one 4096 unit yet still yields three distinct blocks.
    ASSERT_EQ(MK_MPI_PCIV_Malloc(5000, 3, addr), 0);
    EXPECT_EQ(drivers::PcivWindowBlocks().size(), before + 3);
    EXPECT_NE(addr[0], addr[1]);
    // A zero count succeeds even with a null address array.
    EXPECT_EQ(MK_MPI_PCIV_Malloc(4096, 0, nullptr), 0);
    EXPECT_EQ(MK_MPI_PCIV_Free(3, addr), 0);
    EXPECT_NE(MK_MPI_PCIV_Free(1, addr), 0) << "already freed";
}

// Copies a slave buffer into the master's RAM, then checks that out-of-range or empty blocks are
// refused.
TEST_F(PcivTest, DmaCopiesIntoTheMastersRamAfterRangeChecks) {
    MK_U32 local = 0;
    ASSERT_EQ(MK_MPI_PCIV_Malloc(8192, 1, &local), 0);
    const char text[] = "stream bytes";
    ASSERT_TRUE(mem::Ram::Local().Write(local + 100, text, sizeof(text)));
    PCIV_DMA_BLOCK_S blk{local + 100, 0x40010000, sizeof(text)};
    PCIV_DMA_TASK_S task{1, 0, &blk};
    ASSERT_EQ(MK_MPI_PCIV_DmaTask(&task), 0);
    char back[sizeof(text)] = {};
    ASSERT_TRUE(s_master->Read(0x40010000, back, sizeof(back)));
    EXPECT_STREQ(back, text);

    struct Case {
        MK_U32 src, dst, size;
    } bad[] = {
        {local, 0x50000000, 16},          // past the master's 256 MiB
        {local, 0x4FFFFFF8, 16},          // straddles its end
        {0x20000000, 0x40010000, 16},     // below the slave's RAM
        {local, 0x40010000, 0},
    };
    for (const Case& c : bad) {
        PCIV_DMA_BLOCK_S b{c.src, c.dst, c.size};
        PCIV_DMA_TASK_S t{1, 0, &b};
        EXPECT_NE(MK_MPI_PCIV_DmaTask(&t), 0) << std::hex << c.src << " " << c.dst;
    }
    MK_MPI_PCIV_Free(1, &local);
}

// 129 blocks exceeds the limit and must be rejected before any request reaches the driver, while
// 128 is accepted.
TEST_F(PcivTest, DmaBlockCountLimitAndPassThroughCodes) {
    MK_U32 local = 0;
    ASSERT_EQ(MK_MPI_PCIV_Malloc(128 * 16, 1, &local), 0);
    std::vector<PCIV_DMA_BLOCK_S> blocks(129);
    for (MK_U32 i = 0; i < 129; ++i) blocks[i] = {local + i * 16, 0x40020000 + i * 16, 16};
    PCIV_DMA_TASK_S task{129, 0, blocks.data()};
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_DmaTask(&task)), 0xA01A800Du);
    EXPECT_EQ(driver()->RequestCount(PCIV_DMATASK_CTRL), 0);
    task.u32Count = 128;
    EXPECT_EQ(MK_MPI_PCIV_DmaTask(&task), 0);

    // Two injected busy replies come back unchanged, and the third call succeeds once the fault
    // count is spent.
    driver()->FailRequest(PCIV_DMATASK_CTRL, kBusy, 2);
    EXPECT_EQ(MK_MPI_PCIV_DmaTask(&task), kBusy);
    EXPECT_EQ(MK_MPI_PCIV_DmaTask(&task), kBusy);
    EXPECT_EQ(MK_MPI_PCIV_DmaTask(&task), 0);

    // Three failures with EINTR are retried inside the call, so the caller only sees success.
    driver()->FailRequest(PCIV_DMATASK_CTRL, -1, 3, EINTR);
    EXPECT_EQ(MK_MPI_PCIV_DmaTask(&task), 0) << "interrupted requests are repeated";
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_DmaTask(nullptr)), 0xA01A8006u);
    MK_MPI_PCIV_Free(1, &local);
}

TEST_F(PcivTest, ChipQueries) {
    PCIV_BASEWINDOW_S win{};
    // Chip 0's window base and AHB address are expected to match.
    ASSERT_EQ(MK_MPI_PCIV_GetBaseWindow(0, &win), 0);
    EXPECT_EQ(win.s32ChipId, 0);
    EXPECT_EQ(win.u32PfWinBase, 0x9f800000u);
    EXPECT_EQ(win.u32PfAHBAddr, 0x9f800000u);
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_GetBaseWindow(0, nullptr)), 0xA01A8006u);
    EXPECT_EQ(MK_MPI_PCIV_GetLocalId(), 1);
    MK_S32 ids[PCIV_MAX_CHIPNUM];
    ASSERT_EQ(MK_MPI_PCIV_EnumChip(ids), 0);
    EXPECT_EQ(ids[0], 0);
    // A failed local-id request surfaces as -1 rather than as the driver's code.
    driver()->FailRequest(PCIV_GETLOCALID_CTRL, static_cast<int>(0xA01A8010u), 1);
    EXPECT_EQ(MK_MPI_PCIV_GetLocalId(), -1);

    PCIV_WINVBCFG_S cfg{2, {4096, 8192}, {4, 2}};
    // Destroying when nothing has been created still returns 0.
    EXPECT_EQ(MK_MPI_PCIV_WinVbDestroy(), 0);
    ASSERT_EQ(MK_MPI_PCIV_WinVbCreate(&cfg), 0);
    PCIV_WINVBCFG_S got{};
    EXPECT_TRUE(drivers::PcivWinVbCreated(&got));
    EXPECT_EQ(std::memcmp(&got, &cfg, sizeof(cfg)), 0);
    EXPECT_EQ(MK_MPI_PCIV_WinVbDestroy(), 0);
}

// A refused bind must close the descriptor it just opened, so the next call on that channel opens
// and binds afresh.
TEST_F(PcivTest, FailedBindClosesTheSlotAndTheNextCallBindsAgain) {
    const MK_S32 chn = UnopenedChannel();
    ASSERT_GE(chn, 0);
    driver()->FailRequest(PCIV_BINDCHN2FD_CTRL, -1, 1, EIO);
    int filesBefore = driver()->OpenFiles();
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_Start(chn)), 0xA01A8010u);
    EXPECT_EQ(driver()->OpenFiles(), filesBefore) << "the refused bind closed its descriptor";
    int opensBefore = driver()->OpenCount();
    EXPECT_NE(MK_MPI_PCIV_Start(chn), static_cast<MK_S32>(0xA01A8010u)) << "opens and binds again";
    EXPECT_EQ(driver()->OpenCount(), opensBefore + 1);

    // A failed open reports the same code as a failed bind.
    driver()->FailOpen(ENOENT, 1);
    EXPECT_EQ(static_cast<uint32_t>(MK_MPI_PCIV_Stop(UnopenedChannel())), 0xA01A8010u);
}

// Eight threads make the first call on one channel at once, and exactly one open and one bind must
// result.
TEST_F(PcivTest, ConcurrentFirstCallsOpenOnce) {
    const MK_S32 chn = UnopenedChannel();
    ASSERT_GE(chn, 0);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (MK_MPI_PCIV_Stop(chn) != static_cast<MK_S32>(0xA01A8010u)) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(driver()->OpenCount(), 1);
    EXPECT_EQ(driver()->RequestCount(PCIV_BINDCHN2FD_CTRL), 1);
}

}  // namespace
