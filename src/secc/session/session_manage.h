// SeccSessionManage: owns every SeccSession from its registration to its deletion.
//
// Sessions stay in one list under one lock. Each turn (30 ms) the manager deletes the sessions
// that have ended (terminated or handed over): each is joined as soon as its own thread has
// finished its ending sequence (stop, 100 ms, close, unregister) and ended, so that quick
// connect-and-close cycles cannot pile up unjoined threads and their stacks. Paused sessions stay
// until the vehicle resumes one with its old session ID (LookupSession, which claims it) or the
// adapter clears them on plug-out.
//
// It is also the transport's client sink: an accepted connection becomes a session here
// (OpenSession), with the configuration handed to the manager at start.
//
// Locking: the list lock is held only to walk, unlink, and to start a new session's thread and
// list it. Waiting, joining and deleting happen after it is released, so a session thread that
// looks up a paused session (SessionSetup) never waits for the manager while the manager waits
// for that same thread.
#pragma once

#include <list>
#include <mutex>
#include <vector>

#include "EVSE/EVSE.h"
#include "ThreadBase.h"
#include "ipv6/ipv6.h"
#include "session/session.h"

class SeccSessionManage : public ThreadBase, public EvseSessionRegistry, public ClientSink {
public:
    static constexpr int kIntervalUs = 30000;
    // The longest wait for the threads of the sessions ended in one turn to end by themselves;
    // a thread still running then is stopped (its ending is finished by the session's delete).
    static constexpr int kRecycleDelayMs = 1000;

    SeccSessionManage() = default;
    ~SeccSessionManage() override;
    const char* ThreadName() const override { return "SeccSessionManage"; }
    int TskProc() override;

    // Appends the session (one that has no thread, or whose thread is recorded). Always true.
    bool AddNewSession(SeccSession* session);
    // The first paused session whose ID equals the 8 bytes, claimed under the list lock (its status
    // becomes resumed), so that a plug-out cannot delete it while it is being resumed; else none.
    SeccSession* LookupSession(const unsigned char* sessionId) override;
    // Deletes every paused session.
    void ClearPausedSession() override;
    // Deletes the sessions that have ended: unlinks them, waits (without the lock) until their
    // threads have ended, all side by side, and joins and deletes each at once.
    void RecycleResources();
    // Unlinks, stops and deletes the session; false when it is not in the list.
    bool RemoveSession(SeccSession* session);
    int SessionCount();

    // ClientSink: makes a session of the connection with the manager's configuration, binds and
    // registers it with the gun, starts its thread and lists it (both under the list lock, so the
    // recycling sees it only with its thread recorded). 0, -1100 or -1101 (logged). A session
    // whose thread cannot be started is never listed: it is unregistered and deleted (which
    // closes the connection) and -1100 returned, so the gun takes the vehicle's next connection.
    int OpenSession(TCP_Client* client, EvseInterface* evse) override;
    // The configuration that each new session gets (none: sessions without one); set before the
    // transport starts, kept by reference.
    void SetConfigs(const SeccConfigs* configs) { m_pConfigs = configs; }
    // Seams for tests: the state factory and the clock of new sessions (default: the station's
    // factory and the monotonic clock).
    void SetSessionSeams(SeccStateFactory factory, const station::Clock* clock) {
        m_sessionFactory = factory;
        m_pSessionClock = clock;
    }

    // The longest wait for ended sessions' threads (tests shorten it).
    void SetRecycleDelayMs(int ms) { m_nRecycleDelayMs = ms; }

private:
    // Stops and deletes sessions already unlinked from the list (no lock held), each once its
    // thread has ended or the wait of `waitMs` from the call on has run out.
    static void Dispose(const std::vector<SeccSession*>& sessions, const char* what, int waitMs);

    std::list<SeccSession*> m_sessionList;
    std::mutex m_muteSessionList;
    int m_nRecycleDelayMs = kRecycleDelayMs;
    const SeccConfigs* m_pConfigs = nullptr;
    SeccStateFactory m_sessionFactory = nullptr;
    const station::Clock* m_pSessionClock = nullptr;
};

extern SeccSessionManage g_sessionManage;
