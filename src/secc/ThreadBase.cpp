#include "ThreadBase.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <poll.h>
#include <pthread.h>

#include "debug_log.h"

ThreadBase::~ThreadBase() {
    if (m_thread.joinable()) {
        m_run_flag = false;
        JoinThread();
    }
}

int ThreadBase::TskProc() {
    DBG_OUT(DBG_ERR, "Abnormal thread! %s  thread_id = %d. run_flag = %d\n", ThreadName(),
            static_cast<int>(pthread_self()), m_run_flag.load() ? 1 : 0);
    return -1;
}

void ThreadBase::WaitNextTurn(int interval_us) {
    // sleep_for waits on the steady clock: a wall-clock change does not stretch the pause.
    std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
}

int ThreadBase::PauseUntilReadable(int fd, int interval_us) {
    using std::chrono::steady_clock;
    const steady_clock::time_point until = steady_clock::now() + std::chrono::microseconds(interval_us);
    if (fd < 0) {
        std::this_thread::sleep_until(until);
        return 0;
    }
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - steady_clock::now());
        if (left.count() <= 0) return 0;
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
        p.revents = 0;
        const int r = ppoll(&p, 1, &limit, nullptr);
        if (r == 0) return 0;
        if (r > 0) {
            if ((p.revents & POLLNVAL) == 0) return 1;
            break;  // not an open descriptor: it would report at once, again and again
        }
        if (errno != EINTR) break;
    }
    std::this_thread::sleep_until(until);
    return 0;
}

bool ThreadBase::CreateObserveThread(int interval_us) {
    if (m_thread.joinable()) {
        if (!m_bThreadEnded.load()) {
            DBG_OUT(DBG_ERR, "Create observe thread error.  threadName = %s err =  %d\n",
                    ThreadName(), EBUSY);
            return false;
        }
        JoinThread();  // it ended by itself; collect it before starting a new one
    }
    m_tsk_inteval = interval_us;
    m_run_flag = true;
    m_bThreadEnded = false;
    try {
        m_thread = std::thread(&ThreadBase::ObserveThread, this);
    } catch (const std::system_error& e) {
        m_run_flag = false;
        DBG_OUT(DBG_ERR, "Create observe thread error.  threadName = %s err =  %d\n", ThreadName(),
                e.code().value());
        return false;
    }
    DBG_OUT(DBG_CRIT, "Create thread %s id = %d. retval = %d\n", ThreadName(), HandleId(m_thread),
            0);
    return true;
}

bool ThreadBase::TerminateObserveThread() {
    if (m_thread.joinable()) {
        m_run_flag = false;
        JoinThread();
    }
    return true;
}

void ThreadBase::JoinThread() {
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Called from the object's own turn: the loop ends after this turn, nobody can join it
        // here; let it finish on its own.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

int ThreadBase::HandleId(std::thread& thread) {
    return thread.joinable() ? static_cast<int>(thread.native_handle()) : 0;
}

void ThreadBase::ObserveThread(ThreadBase* object) {
    // The turn comes first and the pause after it: the interval is the gap between two turns.
    while (object->m_run_flag.load()) {
        if (object->TskProc() < 0) break;
        object->WaitNextTurn(object->m_tsk_inteval.load());
    }
    DBG_OUT(DBG_CRIT, "End of thread %s id = %d. \n", object->ThreadName(),
            static_cast<int>(pthread_self()));
    object->m_bThreadEnded = true;
}
