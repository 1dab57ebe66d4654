// The adapter base against its session seen only as EvseSession: linked without the session
// layer, with a recording session, it registers, resumes a paused session in the order the
// hand-over needs and unregisters only its own session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EVSE/EVSE.h"

namespace {

const unsigned char kMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

class RecordingSession : public EvseSession {
public:
    RecordingSession(std::vector<std::string>& log, const char* name) : m_log(log), m_name(name) {
        std::memcpy(m_mac, kMac, sizeof m_mac);
        m_values.present = true;
    }

    void ForceTerminateSession(int reason) override {
        Note("ForceTerminateSession " + std::to_string(reason));
    }
    EM_SECC_STATE_T GetState() const override { return m_values.state; }
    bool IsEvReady() const override { return m_values.evReady; }
    const unsigned char* RemoteMac() const override { return m_mac; }
    int ErrCode() const override { return m_errCode; }
    EM_SESSION_STATUS_T SessionStatus() const override { return m_status; }
    EvRequestValues RequestValues() const override { return m_values; }
    TCP_Client* Connection() const override {
        return reinterpret_cast<TCP_Client*>(const_cast<int*>(&m_connection));
    }
    void MarkHandedOver() override { Note("MarkHandedOver"); }
    bool Resume(EvseInterface* evse, TCP_Client* connection) override {
        m_resumedOn = connection;
        Note(std::string("Resume ") + (evse != nullptr ? "gun" : "none"));
        return true;
    }
    bool StartTurns(int intervalUs) override {
        Note("StartTurns " + std::to_string(intervalUs));
        return true;
    }
    void ConnectionHandedOver() override { Note("ConnectionHandedOver"); }

    EvRequestValues m_values;
    int m_errCode = 0;
    EM_SESSION_STATUS_T m_status = EM_SESSION_ACTIVE;
    TCP_Client* m_resumedOn = nullptr;

private:
    void Note(const std::string& what) { m_log.push_back(m_name + " " + what); }

    std::vector<std::string>& m_log;
    std::string m_name;
    unsigned char m_mac[6];
    int m_connection = 0;  // only its address is used, as the connection handle
};

class OnePausedSession : public EvseSessionRegistry {
public:
    EvseSession* LookupSession(const unsigned char* id) override {
        return id != nullptr && std::memcmp(id, kId, sizeof kId) == 0 ? paused : nullptr;
    }
    void ClearPausedSession() override {}

    static constexpr unsigned char kId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EvseSession* paused = nullptr;
};

// The base without its CP hardware: a SLAC match would switch the emergency output.
class QuietGun : public EvseInterface {
public:
    QuietGun() : EvseInterface(0) {}
    int Emergency(bool) override { return 0; }
};

class EvseSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_evse.SetSessionRegistry(&m_registry);
        m_evse.EventSLAC(kSLACStateMatched, 10, kMac);
        ASSERT_EQ(m_evse.RegisterSession(&m_current), &m_evse);
    }
    void TearDown() override {
        // The adapter's destructor waits for its session to unregister.
        m_evse.UnRegisterSession(m_evse.RegisteredSession());
    }

    std::vector<std::string> m_log;
    RecordingSession m_current{m_log, "current"};
    RecordingSession m_paused{m_log, "paused"};
    OnePausedSession m_registry;
    QuietGun m_evse;
};

TEST_F(EvseSessionTest, SessionSetupWithAPausedSessionsIdHandsTheConnectionOver) {
    const unsigned char unknown[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(m_evse.EventSession(unknown), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(m_evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_TRUE(m_log.empty()) << "no paused session: nothing handed over";

    m_registry.paused = &m_paused;
    EXPECT_EQ(m_evse.EventSession(OnePausedSession::kId), kResponseCodeType_OK_OldSessionJoined);
    // The paused session takes the current one's connection before that one learns it is handed
    // over, and runs only once it is the gun's session.
    EXPECT_EQ(m_log, (std::vector<std::string>{"paused Resume gun", "current MarkHandedOver",
                                               "paused StartTurns 10000"}));
    EXPECT_EQ(m_paused.m_resumedOn, m_current.Connection());
    EXPECT_EQ(m_evse.RegisteredSession(), &m_paused);
}

TEST_F(EvseSessionTest, EndingSessionUnregistersAndReadsItsStatus) {
    m_current.m_errCode = -1002;
    m_current.m_status = EM_SESSION_TERMINATED;
    RecordingSession other(m_log, "other");
    EXPECT_EQ(m_evse.UnRegisterSession(&other), 0);
    EXPECT_EQ(m_evse.RegisteredSession(), &m_current) << "another session cannot unregister it";
    EXPECT_EQ(m_evse.UnRegisterSession(&m_current), 0);
    EXPECT_EQ(m_evse.RegisteredSession(), nullptr);
    EXPECT_FALSE(m_evse.IsDataConnectionExists());
}

}  // namespace
