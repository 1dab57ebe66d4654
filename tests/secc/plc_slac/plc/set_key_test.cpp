// CM_SET_KEY exchange against the modem simulator on the far end of a veth pair.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "cm_set_key.h"
#include "scripted_modem.h"
#include "plc_test_util.h"

using plctest::ScriptedModem;
using plctest::ScriptedModemOptions;

namespace {

// Each test gets an open channel on kIfA and a session whose key comes from a fixed string, so it
// is the same in every run.
class PlcSetKey : public plctest::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so it has
        // to be checked here before a channel is opened on the interface.
        if (IsSkipped() || HasFatalFailure()) return;
        m_ch = channel;
        ASSERT_TRUE(SetChannelInterface(&m_ch, kIfA));
        ASSERT_EQ(openchannel(&m_ch), 0);
        m_ch.timeout = 10;  // the controller's poll time
        uint8_t nmk[16];
        uint8_t nid[7];
        HPAVKeyNMK(nmk, "1804289383");
        HPAVKeyNID(nid, nmk, 0);
        SlacSessionInit(&m_session, m_ch.host, nid, nmk);
    }
    void TearDown() override { closechannel(&m_ch); }

    Channel m_ch{};
    SlacSession m_session{};
    uint8_t m_frame[kEtherMaxFrame] = {};
};

}  // namespace

TEST_F(PlcSetKey, ModemReceivesTheRecordsKeyAndConfirms) {
    ScriptedModem modem(kIfB, ScriptedModemOptions{});
    ASSERT_TRUE(modem.ok());
    uint8_t modemMac[6] = {};
    EXPECT_EQ(evse_cm_set_key(&m_session, &m_ch, m_frame, modemMac), kSetKeyOk);
    EXPECT_EQ(std::memcmp(modemMac, ScriptedModem::kModemMac, 6), 0) << "the modem's own address";
    const auto keys = modem.Keys();
    ASSERT_EQ(keys.size(), 1u);
    // 60 bytes is the shortest Ethernet frame without its checksum.
    EXPECT_EQ(keys[0].length, 60u);
    EXPECT_EQ(std::memcmp(keys[0].destination.data(), local_mac, 6), 0);
    EXPECT_EQ(std::memcmp(keys[0].nid.data(), m_session.NID, 7), 0);
    EXPECT_EQ(std::memcmp(keys[0].nmk.data(), m_session.NMK, 16), 0);
    // The key does not stay behind in the caller's frame buffer.
    EXPECT_EQ(memmem(m_frame, sizeof m_frame, m_session.NMK, 16), nullptr);
}

TEST_F(PlcSetKey, OnlyTheModemsOwnAnswerCounts) {
    struct Row {
        const char* name;
        ScriptedModemOptions options;
        int rc;
    };
    // Each variant changes one option and keeps the defaults for the rest, so a wrong return code
    // points at one cause.
    ScriptedModemOptions refused;
    refused.setKeyResult = 0;
    ScriptedModemOptions silent;
    silent.answerSetKey = false;
    ScriptedModemOptions otherNonce;
    otherNonce.echoNonce = false;
    ScriptedModemOptions toSomeoneElse;
    toSomeoneElse.toRequester = false;
    ScriptedModemOptions noisy;
    noisy.framesBeforeAnswer = 5;
    const Row rows[] = {
        {"accepted after other frames", noisy, kSetKeyOk},
        {"modem refuses", refused, kSetKeyRefused},
        {"no answer", silent, kSetKeyNoConfirm},
        {"answer to another request", otherNonce, kSetKeyNoConfirm},
        {"answer to another host", toSomeoneElse, kSetKeyNoConfirm},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new modem for every row starts with no recorded keys, so the count below belongs to
        // this row alone.
        ScriptedModem modem(kIfB, r.options);
        ASSERT_TRUE(modem.ok());
        uint8_t modemMac[6] = {};
        EXPECT_EQ(evse_cm_set_key(&m_session, &m_ch, m_frame, modemMac), r.rc);
        // The request went out exactly once in each row: neither a refusal nor silence makes the
        // caller send it again.
        EXPECT_EQ(modem.Keys().size(), 1u);
        // Only an accepted confirmation names the modem.
        const uint8_t none[6] = {};
        EXPECT_EQ(std::memcmp(modemMac, r.rc == kSetKeyOk ? ScriptedModem::kModemMac : none, 6), 0);
    }
}

TEST_F(PlcSetKey, RealModemsConfirmationsAreUnderstood) {
    // Every CM_SET_KEY.CNF of the captures: real modems report the accepted key with result 1;
    // the one with result 0 came from a spoofing test and counts as refused.
    std::ifstream in("slac-captures.jsonl");
    std::string line;
    int replayed = 0;
    int refused = 0;
    while (std::getline(in, line)) {
        // Lines are picked by plain text search, so the spacing in the capture file has to match
        // this string exactly.
        if (line.find("\"mmtype\": \"0x6009\"") == std::string::npos) continue;
        // The 8 skips the characters of the searched text itself, which leaves at on the first hex
        // digit; the value then runs to the next quote.
        const size_t at = line.find("\"hex\": \"") + 8;
        ScriptedModemOptions options;
        options.recordedAnswer = plctest::FromHex(line.substr(at, line.find('"', at) - at));
        ASSERT_EQ(options.recordedAnswer.size(), 60u);
        ScriptedModem modem(kIfB, options);
        ASSERT_TRUE(modem.ok());
        const int rc = evse_cm_set_key(&m_session, &m_ch, m_frame);
        // Byte 19 is the result: 14 bytes of Ethernet header, then 5 of version, message type and
        // fragmentation.
        EXPECT_EQ(rc, options.recordedAnswer[19] != 0 ? kSetKeyOk : kSetKeyRefused);
        refused += rc == kSetKeyRefused;
        ++replayed;
    }
    // Without these counts a capture file that cannot be opened would pass, as the loop would not
    // run at all.
    EXPECT_EQ(replayed, 38);
    EXPECT_EQ(refused, 1);
}

TEST_F(PlcSetKey, AStreamOfOtherFramesCannotHoldTheCaller) {
    ScriptedModemOptions flood;
    // An unrelated frame arrives every 2 ms, so a 10 ms wait that began anew with each frame would
    // never run out; the call needs a limit on its total time.
    flood.floodWithoutAnswer = true;
    ScriptedModem modem(kIfB, flood);
    ASSERT_TRUE(modem.ok());
    EXPECT_EQ(evse_cm_set_key(&m_session, &m_ch, m_frame), kSetKeyNoConfirm);
}

TEST_F(PlcSetKey, FailedSendIsReported) {
    // The descriptor is spoiled in a copy, so TearDown still closes the real one through m_ch.
    Channel closed = m_ch;
    closed.fd = -1;
    EXPECT_EQ(evse_cm_set_key(&m_session, &closed, m_frame), kSetKeySendFailed);
}
