/*
 * Tests the mcc user device through the dev:: calls while the process runs as chip 1, with the
 * test speaking for other chips over raw AF_UNIX SOCK_SEQPACKET sockets. Each record on the wire
 * holds a 32-bit little-endian source chip, then a 32-bit little-endian port, then the message
 * body, one record per packet. Incoming records are sorted into queues per source chip and port,
 * which keep messages until a descriptor bound to that pair reads them. The driver's counters
 * (QueuedMessages, DroppedMessages, QueuedBytes, DroppedOutsideChannel) let tests wait until a
 * record is sorted instead of sleeping.
 */
#include "platform/mcc/mcc_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/test_bus.h"

#include "platform/dev/dev.h"
#include "platform/mcc/mcc_uapi.h"

namespace varnelle::mcc {
namespace {

// The test plays chip 0 with raw sockets, so the wire framing is checked as other tools see it.
class MccTest : public ::testing::Test {
protected:
    // The bus named "mcc" keeps this suite's socket paths apart. VARNELLE_CHIP is set before the
    // driver is installed, and the connection test expects local id 1.
    static void SetUpTestSuite() {
        varnelle::host::UsePrivateBus("mcc");
        setenv("VARNELLE_CHIP", "1", 1);
        InstallMccDriver();
    }

    // Removing chip 0's socket file lets the next test bind the same path again, because bind
    // fails on a path that still exists.
    void TearDown() override {
        for (int fd : m_fds) dev::Close(fd);
        if (m_listen >= 0) {
            ::close(m_listen);
            ::unlink(SocketPath(0).c_str());
        }
    }

    // ATTR_INIT fills the record before CONNECT binds the descriptor to one target chip and port.
    // TearDown closes every descriptor opened here.
    int OpenPort(int target, int port) {
        int fd = dev::Open("/dev/mcc_userdev", O_RDWR);
        EXPECT_GE(fd, 3);
        MCC_HANDLE_ATTR_S attr;
        EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_ATTR_INIT, &attr), 0);
        attr.target_id = target;
        attr.port = port;
        attr.priority = 2;
        EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CONNECT, &attr), 0);
        m_fds.push_back(fd);
        return fd;
    }

    // The listener on chip 0's socket path is what makes chip 0 present to the driver; checks and
    // writes to target 0 need it.
    void ListenAsChip0() {
        m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, SocketPath(0).c_str());
        ASSERT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(m_listen, 8), 0);
    }

    // Connects to the driver's own socket for chip 1, as another chip sending records in.
    static int ConnectToChip1() {
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, SocketPath(1).c_str());
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return s;
    }

    // Builds one wire record. For example, source 0 and port 150 give the prefix 00 00 00 00 96 00
    // 00 00 before the body.
    static std::vector<uint8_t> Record(uint32_t source, uint32_t port, const std::string& body) {
        std::vector<uint8_t> r(8 + body.size());
        for (int i = 0; i < 4; ++i) {
            r[i] = static_cast<uint8_t>(source >> (8 * i));
            r[4 + i] = static_cast<uint8_t>(port >> (8 * i));
        }
        std::memcpy(r.data() + 8, body.data(), body.size());
        return r;
    }

    std::vector<int> m_fds;
    int m_listen = -1;
};

// CHECK on target 0 fails while chip 0 has no listener and succeeds once it has one. The remote id
// list then holds chip 0 with -1 in the next slot.
TEST_F(MccTest, ConnectionCheckFollowsThePeersSocket) {
    int fd = OpenPort(0, 1000);
    MCC_HANDLE_ATTR_S attr{};
    attr.target_id = 0;
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CHECK, &attr), -1);
    ListenAsChip0();
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CHECK, &attr), 0);
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_GET_LOCAL_ID, &attr), 1);
    ASSERT_EQ(dev::Ioctl(fd, MK_MCC_IOC_GET_REMOTE_ID, &attr), 0);
    EXPECT_EQ(attr.remote_id[0], 0);
    EXPECT_EQ(attr.remote_id[1], -1);
}

// The write comes before accept: the driver's connection waits in the listen backlog. 4112 bytes
// go out and 4113 give EMSGSIZE, so 4112 is the largest body, and the packet is the body plus 8
// bytes.
TEST_F(MccTest, WritesAreFramedWithSourceAndPort) {
    ListenAsChip0();
    int fd = OpenPort(0, 100);
    std::string msg(4112, 'x');
    msg[0] = 'A';
    ASSERT_EQ(dev::Write(fd, msg.data(), msg.size()), 4112);
    int peer = ::accept(m_listen, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> buf(9000);
    ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
    ASSERT_EQ(n, 8 + 4112);
    EXPECT_EQ(buf[0], 1);  // source chip
    EXPECT_EQ(buf[4], 100);  // port
    EXPECT_EQ(buf[8], 'A');
    EXPECT_EQ(dev::Write(fd, msg.data(), 4113), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    ::close(peer);
}

// Records for port 150 arrive before any descriptor binds it and wait in its queue. The record
// with an empty body is not counted, so the wait needs only two. Each Read returns one whole
// message in arrival order, and poll finds nothing once both are read.
TEST_F(MccTest, MessagesSentBeforeThePortOpensWaitForIt) {
    int peer = ConnectToChip1();
    auto r = Record(0, 150, "early bird");
    ASSERT_EQ(::send(peer, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
    auto junk = Record(0, 150, "");  // prefix only: not a message
    ::send(peer, junk.data(), junk.size(), 0);
    auto r2 = Record(0, 150, "second");
    ::send(peer, r2.data(), r2.size(), 0);
    while (QueuedMessages(0, 150) < 2) std::this_thread::yield();
    int fd = OpenPort(0, 150);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    char buf[64] = {};
    ASSERT_EQ(dev::Read(fd, buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "early bird");
    std::memset(buf, 0, sizeof(buf));
    ASSERT_EQ(dev::Read(fd, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "second");
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ::close(peer);
}

// The port is bound before the sender thread starts, so the blocking Read waits for that thread's
// record and returns its 4 bytes.
TEST_F(MccTest, ReadBlocksUntilAMessageArrives) {
    int fd = OpenPort(0, 160);
    std::thread sender([] {
        int peer = ConnectToChip1();
        auto r = Record(0, 160, "late");
        ::send(peer, r.data(), r.size(), 0);
        ::close(peer);
    });
    char buf[16] = {};
    EXPECT_EQ(dev::Read(fd, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "late");
    sender.join();
}

// Without CONNECT, read and write fail with ENOTCONN. Target id 32 is refused, and a null
// attribute pointer gives EFAULT.
TEST_F(MccTest, UnboundDescriptorsNeitherReadNorWrite) {
    int fd = dev::Open("/dev/mcc_userdev", O_RDWR);
    ASSERT_GE(fd, 3);
    char b[4];
    EXPECT_EQ(dev::Write(fd, "abcd", 4), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(dev::Read(fd, b, 4), -1);
    EXPECT_EQ(errno, ENOTCONN);
    MCC_HANDLE_ATTR_S attr{};
    attr.target_id = 32;
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CONNECT, &attr), -1);
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CONNECT, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    dev::Close(fd);
}

// Sends `count` records of `size` message bytes on one connection and waits until the driver has
// sorted every one of them (kept or dropped).
void SendMany(int peer, uint32_t source, uint32_t port, size_t size, size_t count) {
    std::vector<uint8_t> r(8 + size, 0x33);
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<uint8_t>(source >> (8 * i));
        r[4 + i] = static_cast<uint8_t>(port >> (8 * i));
    }
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(::send(peer, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
}

// The counters last for the whole process, so `total` must include what earlier tests left in the
// drop count.
void WaitSorted(int source, int port, uint64_t total) {
    while (QueuedMessages(source, port) + DroppedMessages(source, port) < total) std::this_thread::yield();
}

// Reads every message of (target, port) without blocking and closes the descriptor.
size_t Drain(int target, int port) {
    // Reads through a fresh non-blocking descriptor with a buffer of the largest message size, so
    // no message is cut. The loop ends when Read finds the queue empty, and EAGAIN tells that
    // apart from a failure.
    int fd = dev::Open("/dev/mcc_userdev", O_RDWR | O_NONBLOCK);
    MCC_HANDLE_ATTR_S attr{};
    attr.target_id = target;
    attr.port = port;
    EXPECT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CONNECT, &attr), 0);
    std::vector<uint8_t> buf(kMccMaxMessage);
    size_t n = 0;
    while (dev::Read(fd, buf.data(), buf.size()) > 0) ++n;
    EXPECT_EQ(errno, EAGAIN);
    dev::Close(fd);
    return n;
}

// For the count limit, 8192 + 10 small sends leave 8192 queued and 10 dropped. For the size limit,
// 2040 × 4112 = 8,388,480 bytes fits within 8 MiB (8,388,608 bytes).
TEST_F(MccTest, QueuesHoldAtMost8192MessagesOr8MiBAndCountWhatTheyDrop) {
    int peer = ConnectToChip1();
    // The drop counts live for the whole process, and only a queue's first drop in it is logged.
    const uint64_t before170 = DroppedMessages(0, 170), before171 = DroppedMessages(2, 171);
    ::testing::internal::CaptureStderr();
    // Small messages: the count is the limit.
    SendMany(peer, 0, 170, 16, 8192 + 10);
    WaitSorted(0, 170, before170 + 8192 + 10);
    EXPECT_EQ(QueuedMessages(0, 170), 8192u);
    EXPECT_EQ(DroppedMessages(0, 170) - before170, 10u);
    // Messages of the largest size: 8 MiB holds 2040 of 4112 bytes (2041 would be 8,392,592 bytes).
    SendMany(peer, 2, 171, 4112, 2100);
    WaitSorted(2, 171, before171 + 2100);
    EXPECT_EQ(QueuedMessages(2, 171), 2040u);
    EXPECT_EQ(DroppedMessages(2, 171) - before171, 60u);
    EXPECT_EQ(QueuedMessages(0, 171), 0u) << "queues are per source chip";
    std::string err = ::testing::internal::GetCapturedStderr();
    // One stderr line is expected for each of the two queues whose drop count was still 0 before
    // this test.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), (before170 == 0) + (before171 == 0))
        << "one line for each queue's first drop:\n" << err;
    if (before170 == 0) {
        EXPECT_NE(err.find("no room for messages of source chip 0 port 170 (8192 queued"), std::string::npos)
            << err;
    }

    // A message read makes room for one more; the counts go on from where they were.
    EXPECT_EQ(Drain(0, 170), 8192u);
    // After Drain empties the queue, one more message is kept, while the drop count stays at its
    // 10.
    SendMany(peer, 0, 170, 16, 1);
    WaitSorted(0, 170, before170 + 11);
    EXPECT_EQ(QueuedMessages(0, 170), 1u);
    EXPECT_EQ(DroppedMessages(0, 170) - before170, 10u);
    EXPECT_EQ(Drain(0, 170), 1u);
    EXPECT_EQ(Drain(2, 171), 2040u);
    // QueuedBytes back at 0 after both drains shows that the global byte total is given back as
    // each message is read.
    EXPECT_EQ(QueuedBytes(), 0u);
    ::close(peer);
}

// Eight ports hold 2040 messages each, just under their own 8 MiB. 67,107,840 + 1024 is exactly
// 67,108,864, so the 1024-byte message on port 190 fits the 64 MiB limit while the 4112-byte one
// before it does not: reaching the limit exactly is allowed.
TEST_F(MccTest, AllQueuesTogetherHoldAtMost64MiB) {
    int peer = ConnectToChip1();
    // Eight full queues of 4112-byte messages take 67,107,840 bytes; one more message would pass
    // 64 MiB (67,108,864 bytes).
    for (uint32_t port = 180; port < 188; ++port) {
        SendMany(peer, 0, port, 4112, 2040);
        WaitSorted(0, static_cast<int>(port), 2040);
        ASSERT_EQ(DroppedMessages(0, static_cast<int>(port)), 0u) << port;
    }
    EXPECT_EQ(QueuedBytes(), 67107840u);
    const uint64_t before = DroppedMessages(0, 190);  // counted for the whole process
    SendMany(peer, 0, 190, 4112, 1);
    WaitSorted(0, 190, before + 1);
    EXPECT_EQ(DroppedMessages(0, 190) - before, 1u);
    SendMany(peer, 0, 190, 1024, 1);
    WaitSorted(0, 190, before + 2);
    EXPECT_EQ(QueuedMessages(0, 190), 1u) << "a message that still fits is kept";
    for (int port = 180; port < 188; ++port) EXPECT_EQ(Drain(0, port), 2040u);
    EXPECT_EQ(Drain(0, 190), 1u);
    EXPECT_EQ(QueuedBytes(), 0u);
    ::close(peer);
}

// Each bad record is out by one field. Ports 99 and 228 lie just outside a range whose port 227 is
// accepted, source 32 is one past chip 31, and 0x80000064 has the low bits of port 100 with the
// top bit set. Each is counted in DroppedOutsideChannel and none is queued.
TEST_F(MccTest, RecordsOutsideTheChannelAreDroppedAtOnce) {
    int peer = ConnectToChip1();
    uint64_t before = DroppedOutsideChannel();
    struct Case {
        uint32_t source, port;
    } cases[] = {{0, 99}, {0, 228}, {0, 5000}, {32, 150}, {0xFFFFFFFFu, 150}, {0, 0x80000064u}};
    for (const Case& c : cases) SendMany(peer, c.source, c.port, 16, 1);
    // Sent after the six on the same connection, so waiting until it is sorted covers them too.
    SendMany(peer, 31, 227, 16, 1);  // the last chip and port of the channel
    WaitSorted(31, 227, 1);
    EXPECT_EQ(DroppedOutsideChannel() - before, std::size(cases));
    EXPECT_EQ(QueuedMessages(0, 99), 0u);
    EXPECT_EQ(QueuedMessages(0, 228), 0u);
    EXPECT_EQ(Drain(31, 227), 1u);
    ::close(peer);
}

// Before any record arrives, Read fails at once with EAGAIN. poll then wakes with POLLIN when one
// arrives, and after its single message is read, EAGAIN comes back.
TEST_F(MccTest, NonBlockingDescriptorSaysEagainInsteadOfWaiting) {
    int fd = dev::Open("/dev/mcc_userdev", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 3);
    MCC_HANDLE_ATTR_S attr{};
    attr.target_id = 0;
    attr.port = 200;
    ASSERT_EQ(dev::Ioctl(fd, MK_MCC_IOC_CONNECT, &attr), 0);
    char buf[32] = {};
    EXPECT_EQ(dev::Read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    int peer = ConnectToChip1();
    auto r = Record(0, 200, "now");
    ASSERT_EQ(::send(peer, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(dev::Read(fd, buf, sizeof(buf)), 3);
    EXPECT_EQ(dev::Read(fd, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EAGAIN);
    dev::Close(fd);
    ::close(peer);
}

// No socket listens for chip 7, so the write has no peer and fails.
TEST_F(MccTest, WriteToAbsentChipFails) {
    int fd = OpenPort(7, 100);
    EXPECT_EQ(dev::Write(fd, "x", 1), -1);
}

}  // namespace
}  // namespace varnelle::mcc
