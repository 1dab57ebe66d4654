#include "session/session_manage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "config/result_codes.h"
#include "debug_log.h"

SeccSessionManage g_sessionManage;

SeccSessionManage::~SeccSessionManage() {
    TerminateObserveThread();
    std::vector<SeccSession*> all;
    {
        std::lock_guard<std::mutex> lock(m_muteSessionList);
        all.assign(m_sessionList.rbegin(), m_sessionList.rend());
        m_sessionList.clear();
    }
    for (SeccSession* s : all) {
        s->TerminateObserveThread();
        delete s;
    }
}

int SeccSessionManage::TskProc() {
    RecycleResources();
    return 0;
}

bool SeccSessionManage::AddNewSession(SeccSession* session) {
    if (!DBG_ASSERT(session != nullptr)) return false;
    std::lock_guard<std::mutex> lock(m_muteSessionList);
    m_sessionList.push_back(session);
    return true;
}

SeccSession* SeccSessionManage::LookupSession(const unsigned char* sessionId) {
    if (sessionId == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_muteSessionList);
    for (SeccSession* s : m_sessionList) {
        if (s->m_emSessionStatus.load() != EM_SESSION_PAUSED) continue;
        if (std::memcmp(s->m_sessionID, sessionId, SeccSession::kSessionIdSize) != 0) continue;
        // Claimed here, under the list lock: ClearPausedSession deletes only paused sessions.
        s->m_emSessionStatus = EM_SESSION_RESUMED;
        return s;
    }
    return nullptr;
}

void SeccSessionManage::Dispose(const std::vector<SeccSession*>& sessions, const char* what,
                                int waitMs) {
    using std::chrono::steady_clock;
    const steady_clock::time_point until = steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (SeccSession* s : sessions) {
        // The endings run side by side on the sessions' own threads: one wait for all of them.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
        if (waitMs > 0) s->WaitThreadEnded(static_cast<int>(left.count()));
        DBG_OUT(DBG_INFO, "%s", what);
        DBG_HEX(DBG_INFO, s->m_sessionID, SeccSession::kSessionIdSize);
        DBG_OUT_RAW(DBG_INFO, "\n");
        s->TerminateObserveThread();
        delete s;
    }
}

void SeccSessionManage::ClearPausedSession() {
    std::vector<SeccSession*> paused;
    {
        std::lock_guard<std::mutex> lock(m_muteSessionList);
        for (auto it = m_sessionList.begin(); it != m_sessionList.end();) {
            if ((*it)->m_emSessionStatus.load() == EM_SESSION_PAUSED) {
                paused.push_back(*it);
                it = m_sessionList.erase(it);
            } else {
                ++it;
            }
        }
    }
    Dispose(paused, "Recycle paused session :", 0);
}

void SeccSessionManage::RecycleResources() {
    std::vector<SeccSession*> ended;
    {
        std::lock_guard<std::mutex> lock(m_muteSessionList);
        for (auto it = m_sessionList.begin(); it != m_sessionList.end();) {
            const EM_SESSION_STATUS_T status = (*it)->m_emSessionStatus.load();
            if (status == EM_SESSION_TERMINATED || status == EM_SESSION_HANDED_OVER) {
                ended.push_back(*it);
                it = m_sessionList.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each session's own thread finishes its ending sequence and ends; it is joined then.
    Dispose(ended, "Recycle session :", m_nRecycleDelayMs);
}

bool SeccSessionManage::RemoveSession(SeccSession* session) {
    if (!DBG_ASSERT(session != nullptr)) return false;
    {
        std::lock_guard<std::mutex> lock(m_muteSessionList);
        auto it = std::find(m_sessionList.begin(), m_sessionList.end(), session);
        if (it == m_sessionList.end()) return false;
        m_sessionList.erase(it);
    }
    session->TerminateObserveThread();
    delete session;
    return true;
}

int SeccSessionManage::SessionCount() {
    std::lock_guard<std::mutex> lock(m_muteSessionList);
    return static_cast<int>(m_sessionList.size());
}

int SeccSessionManage::OpenSession(TCP_Client* client, EvseInterface* evse) {
    auto* session = new SeccSession(client);  // owns the client from here on
    if (m_sessionFactory != nullptr) session->SetStateFactory(m_sessionFactory);
    if (m_pSessionClock != nullptr) session->SetClock(*m_pSessionClock);
    if (m_pConfigs != nullptr) session->SetConfigs(*m_pConfigs);
    session->BindEVSEEntity(evse);
    if (!session->Initialize()) {
        session->UnbindEVSEEntity();
        delete session;
        DBG_OUT(DBG_ALWAYS, "Session initialize error. %d\n", ERR_V2G_SESSION_INIT);
        return ERR_V2G_SESSION_INIT;
    }
    if (evse->RegisterSession(session) == nullptr) {
        session->UnbindEVSEEntity();
        delete session;
        DBG_OUT(DBG_ALWAYS, "Session register error. %d\n", ERR_V2G_SESSION_REGISTER);
        return ERR_V2G_SESSION_REGISTER;
    }
    // Listed only with its thread recorded, under the list lock: the recycling never finds a
    // session whose thread is still being created (it would find no thread to wait for and
    // delete the session under its new thread and under this call), and a session whose thread
    // cannot start is never listed. Meanwhile the session may already be stopped (plug-out, CP
    // error: only its status changes) or end on its new thread; it is recycled after this.
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_muteSessionList);
        started = session->CreateObserveThread(kSessionThreadIntervalUs);
        if (started) m_sessionList.push_back(session);
    }
    if (!started) {
        // No thread, no session: a session left registered would refuse every later connection
        // of the gun. Once unregistered the adapter no longer reaches it; the delete closes the
        // connection, and the vehicle may connect again.
        evse->UnRegisterSession(session);
        session->UnbindEVSEEntity();
        delete session;
        DBG_OUT(DBG_ALWAYS, "Session thread error. %d\n", ERR_V2G_SESSION_INIT);
        return ERR_V2G_SESSION_INIT;
    }
    return 0;
}
