// The raw 0x88E1 channel on a veth pair in a private network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mono_clock.h"
#include "plc_channel.h"
#include "plc_test_util.h"

using plctest::RawPeer;

namespace {

// Each test starts with m_ch open on kIfA. Tests that need the far end of the pair open their own
// RawPeer on kIfB.
class PlcChannel : public plctest::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so this one
        // has to stop by itself before it opens a channel.
        if (IsSkipped() || HasFatalFailure()) return;
        m_ch = channel;
        ASSERT_TRUE(SetChannelInterface(&m_ch, kIfA));
        ASSERT_EQ(openchannel(&m_ch), 0) << std::strerror(errno);
    }
    void TearDown() override { closechannel(&m_ch); }

    std::vector<uint8_t> Frame(size_t length, uint16_t ethertype = 0x88E1) {
        // The two headers fill bytes 0 to 18, so a shorter request is built at 19 bytes and cut at
        // the end: Frame(13) is an Ethernet header missing its last byte.
        std::vector<uint8_t> f(length < 19 ? 19 : length, 0);
        EthernetHeader(f.data(), kMacB, kMacA, ethertype);
        HomePlugHeader1(f.data() + 14, kMMVHomePlugAV, CM_VALIDATE | MMTYPE_CNF);
        // Each payload byte holds its own offset modulo 256, so lost or shifted bytes show in a
        // comparison.
        for (size_t i = 19; i < length; ++i) f[i] = static_cast<uint8_t>(i);
        f.resize(length);
        return f;
    }

    Channel m_ch{};
};

}  // namespace

TEST_F(PlcChannel, OpenFillsInTheInterfaceAddress) {
    EXPECT_GE(m_ch.fd, 0);
    EXPECT_GT(m_ch.ifindex, 0);
    EXPECT_EQ(std::memcmp(m_ch.host, kMacA, 6), 0);
    EXPECT_EQ(std::memcmp(m_ch.peer, local_mac, 6), 0);
    EXPECT_EQ(m_ch.type, 0x88E1);
}

TEST_F(PlcChannel, SendPadsShortFramesAndKeepsLongOnesWhole) {
    RawPeer peer(kIfB);
    ASSERT_TRUE(peer.ok());
    struct Row {
        size_t length;
        size_t onWire;
    };
    // 60 bytes is the shortest Ethernet frame without checksum and 1514 the longest, 14 header
    // bytes plus 1500 of payload. 59 and 60 stand on either side of the padding limit.
    const Row rows[] = {{19, 60}, {22, 60}, {59, 60}, {60, 60}, {109, 109}, {1514, 1514}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.length);
        const std::vector<uint8_t> f = Frame(r.length);
        EXPECT_EQ(sendmessage(&m_ch, f.data(), f.size()), static_cast<ssize_t>(r.onWire));
        const std::vector<uint8_t> got = peer.Receive(1000);
        ASSERT_EQ(got.size(), r.onWire);
        EXPECT_EQ(std::memcmp(got.data(), f.data(), f.size()), 0);
        for (size_t i = f.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0) << "pad byte " << i;
    }
    // One byte above the longest frame, then one byte below a full Ethernet header: both are
    // refused, neither cut nor padded.
    const std::vector<uint8_t> tooLong = Frame(1515);
    EXPECT_EQ(sendmessage(&m_ch, tooLong.data(), tooLong.size()), -1);
    const std::vector<uint8_t> noHeader = Frame(13);
    EXPECT_EQ(sendmessage(&m_ch, noHeader.data(), noHeader.size()), -1);
}

TEST_F(PlcChannel, ReadDeliversFramesOfItsEthertypeOnly) {
    RawPeer peer(kIfB);
    ASSERT_TRUE(peer.ok());
    std::vector<uint8_t> f(70, 0);
    EthernetHeader(f.data(), kMacA, kMacB, 0x88E1);
    f[14] = 1;
    f[69] = 0x5A;
    ASSERT_EQ(peer.Send(f), 70);
    uint8_t buf[kEtherMaxFrame];
    ASSERT_EQ(readpacket(&m_ch, buf, sizeof buf), 70);
    EXPECT_EQ(buf[69], 0x5A);

    // A frame of another ethertype never reaches the channel.
    std::vector<uint8_t> ip = f;
    // Bytes 12 and 13 hold the ethertype, high byte first. 0x0800 is IPv4, and nothing else
    // differs from the frame accepted above.
    ip[12] = 0x08;
    ip[13] = 0x00;
    ASSERT_EQ(peer.Send(ip), 70);
    EXPECT_EQ(readpacket(&m_ch, buf, sizeof buf), 0);

    // A buffer shorter than the frame gets the frame's first bytes.
    ASSERT_EQ(peer.Send(f), 70);
    uint8_t small[20];
    EXPECT_EQ(readpacket(&m_ch, small, sizeof small), 20);
}

TEST_F(PlcChannel, EmptyReadWaitsThePollTime) {
    uint8_t buf[kEtherMaxFrame];
    for (unsigned pollMs : {10u, 50u}) {
        // The poll time is changed on an open channel and has to count from the next read, without
        // reopening.
        m_ch.timeout = pollMs;
        const int64_t start = station::MonoClock::MonoNowMs();
        EXPECT_EQ(readpacket(&m_ch, buf, sizeof buf), 0);
        // One millisecond of slack allows for rounding. There is no upper bound, so a loaded
        // machine does not fail the test.
        EXPECT_GE(station::MonoClock::MonoNowMs() - start, static_cast<int64_t>(pollMs) - 1);
    }
}

TEST_F(PlcChannel, FramesSentByThisHostAreNotReceived) {
    // Two SLAC threads on one interface: what one sends is not input for the other, and the
    // sender's own read does not return it either.
    Channel other = channel;
    ASSERT_TRUE(SetChannelInterface(&other, kIfA));
    ASSERT_EQ(openchannel(&other), 0);
    RawPeer peer(kIfB);
    const std::vector<uint8_t> f = Frame(60);
    ASSERT_EQ(sendmessage(&m_ch, f.data(), f.size()), 60);
    uint8_t buf[kEtherMaxFrame];
    EXPECT_EQ(readpacket(&other, buf, sizeof buf), 0);
    EXPECT_EQ(readpacket(&m_ch, buf, sizeof buf), 0);
    // The peer was opened before the send and is read last: the frame did cross the pair, so the
    // two empty reads do not come from a lost frame.
    EXPECT_EQ(peer.Receive(1000).size(), 60u);
    closechannel(&other);
}

TEST_F(PlcChannel, ErrorsAreReturnedNotFatal) {
    Channel missing = channel;
    // Setting the name does not look the interface up; only openchannel finds that it does not
    // exist.
    ASSERT_TRUE(SetChannelInterface(&missing, "plcNone"));
    EXPECT_EQ(openchannel(&missing), -1);
    EXPECT_EQ(missing.fd, -1);

    Channel closed = channel;
    uint8_t buf[64] = {};
    EXPECT_EQ(readpacket(&closed, buf, sizeof buf), -1);
    EXPECT_EQ(sendmessage(&closed, buf, sizeof buf), -1);
    EXPECT_EQ(closechannel(&closed), 0);

    Channel named = channel;
    EXPECT_FALSE(SetChannelInterface(&named, ""));
    // A Linux interface name has at most 15 characters plus the terminator. A refused name leaves
    // the defaults as they were, not a shortened name.
    EXPECT_FALSE(SetChannelInterface(&named, "a-name-longer-than-15"));
    EXPECT_STREQ(named.ifname, "eth1");
    EXPECT_EQ(named.timeout, 50u);

    closechannel(&m_ch);
    EXPECT_EQ(m_ch.fd, -1);
    EXPECT_EQ(readpacket(&m_ch, buf, sizeof buf), -1);
}
