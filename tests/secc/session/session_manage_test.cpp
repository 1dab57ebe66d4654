// Session manager: recycling ended sessions, keeping and claiming paused ones, clearing them.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ipv6/ipv6.h"
#include "session/session_manage.h"
#include "transport_test_util.h"

namespace {

// Drives a session manager by hand on the test's own thread: sessions are put into a chosen
// status, added, and then recycled, looked up or cleared, with the outcome read from the session
// count and the lookups. The sessions made here have no connection and an ID of one repeated byte,
// so a test can spell out the ID it looks up. Once added, a session is the manager's to delete, so
// the tests never delete one themselves.
SeccSession* MakeSession(unsigned char idByte, EM_SESSION_STATUS_T status) {
    auto* s = new SeccSession();
    std::memset(s->m_sessionID, idByte, SeccSession::kSessionIdSize);
    s->m_emSessionStatus = status;
    return s;
}

TEST(SessionManage, RecyclesEndedSessionsAndKeepsTheOthers) {
    SeccSessionManage manage;
    manage.SetRecycleDelayMs(1);
    struct Row {
        EM_SESSION_STATUS_T status;
        bool kept;
    };
    // Active, paused and resumed sessions stay; both terminated ones and the handed-over one go,
    // so six added leave 3.
    const Row rows[] = {
        {EM_SESSION_ACTIVE, true},      {EM_SESSION_TERMINATED, false},
        {EM_SESSION_PAUSED, true},      {EM_SESSION_HANDED_OVER, false},
        {EM_SESSION_RESUMED, true},     {EM_SESSION_TERMINATED, false},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        manage.AddNewSession(MakeSession(static_cast<unsigned char>(i + 1), rows[i].status));
    }
    manage.RecycleResources();
    EXPECT_EQ(manage.SessionCount(), 3);
}

TEST(SessionManage, PausedSessionIsClaimedOnceByItsIdOnly) {
    SeccSessionManage manage;
    SeccSession* paused = MakeSession(0x11, EM_SESSION_PAUSED);
    SeccSession* active = MakeSession(0x22, EM_SESSION_ACTIVE);
    manage.AddNewSession(paused);
    manage.AddNewSession(active);
    const unsigned char other[8] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
    const unsigned char activeId[8] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    const unsigned char pausedId[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(manage.LookupSession(other), nullptr);
    // The ID matches here but the status does not: a lookup needs both. It leaves the active
    // session as it was.
    EXPECT_EQ(manage.LookupSession(activeId), nullptr);
    EXPECT_EQ(manage.LookupSession(pausedId), paused);
    // Claimed: a plug-out that clears paused sessions now leaves it alone, and a second lookup
    // cannot hand it out twice.
    EXPECT_EQ(paused->m_emSessionStatus.load(), EM_SESSION_RESUMED);
    EXPECT_EQ(manage.LookupSession(pausedId), nullptr);
    manage.ClearPausedSession();
    // Neither session is paused any more (one resumed, one active), so the clearing removes
    // nothing.
    EXPECT_EQ(manage.SessionCount(), 2);
}

TEST(SessionManage, ClearPausedSessionDeletesOnlyPausedOnes) {
    SeccSessionManage manage;
    manage.AddNewSession(MakeSession(0x11, EM_SESSION_PAUSED));
    manage.AddNewSession(MakeSession(0x12, EM_SESSION_PAUSED));
    manage.AddNewSession(MakeSession(0x22, EM_SESSION_ACTIVE));
    manage.ClearPausedSession();
    EXPECT_EQ(manage.SessionCount(), 1);
    const unsigned char id[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    // This ID belonged to a paused session, which a lookup would have returned before the
    // clearing.
    EXPECT_EQ(manage.LookupSession(id), nullptr);
}

TEST(SessionManage, HandedOverSessionLeavesItsConnectionOpen) {
    int client = -1;
    int server = -1;
    ASSERT_TRUE(LoopbackPair(&client, &server));
    auto* connection = new TCP_Client(server);
    SeccSessionManage manage;
    manage.SetRecycleDelayMs(1);
    SeccSession* old = new SeccSession(connection);
    old->m_emSessionStatus = EM_SESSION_HANDED_OVER;
    manage.AddNewSession(old);
    manage.RecycleResources();
    EXPECT_EQ(manage.SessionCount(), 0);
    // The resumed session still uses the socket.
    EXPECT_NE(fcntl(server, F_GETFD), -1);
    // The test still owns the connection, since the handed-over session did not delete it.
    // Deleting it closes the descriptor, so fcntl now fails.
    delete connection;
    EXPECT_EQ(fcntl(server, F_GETFD), -1);
    close(client);
}

}  // namespace
