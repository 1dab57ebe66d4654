#include "ThreadBase.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <limits.h>
#include <poll.h>
#include <pthread.h>

#include "debug_log.h"

namespace {
std::atomic<ThreadBase::CreateSeam> g_createSeam{nullptr};
}  // namespace

void ThreadBase::SetCreateSeam(CreateSeam seam) { g_createSeam = seam; }

ThreadBase::~ThreadBase() {
    if (m_bHasThread.load()) {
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
    if (m_bHasThread.load()) {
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
    int rc = 0;
    {
        // The new thread waits for this lock before its first turn: it cannot end (and nobody can
        // see it end and delete this object) before the thread is recorded, and it reads m_thread
        // only after pthread_create has written it.
        std::lock_guard<std::mutex> lock(m_endMutex);
        const CreateSeam seam = g_createSeam.load();
        if (seam != nullptr) rc = seam(*this);
        pthread_attr_t attr;
        if (rc == 0) rc = pthread_attr_init(&attr);
        if (rc == 0) {
            const size_t stack = StackBytes();
            // A size the platform does not take leaves its default.
            if (stack >= static_cast<size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stack);
            rc = pthread_create(&m_thread, &attr, &ThreadBase::ThreadEntry, this);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            m_run_flag = false;
        } else {
            m_bHasThread = true;
            DBG_OUT(DBG_CRIT, "Create thread %s id = %d. retval = %d\n", ThreadName(), HandleId(), 0);
        }
    }
    if (rc != 0) {
        DBG_OUT(DBG_ERR, "Create observe thread error.  threadName = %s err =  %d\n", ThreadName(),
                rc);
        return false;
    }
    return true;
}

bool ThreadBase::TerminateObserveThread() {
    if (m_bHasThread.load()) {
        m_run_flag = false;
        JoinThread();
    }
    return true;
}

bool ThreadBase::WaitThreadEnded(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_endMutex);
    if (!m_bHasThread.load()) return true;
    return m_endCv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                            [this] { return m_bThreadEnded.load(); });
}

bool ThreadBase::OnOwnThread() const {
    return m_bHasThread.load() && pthread_equal(m_thread, pthread_self()) != 0;
}

void ThreadBase::JoinThread() {
    m_bHasThread = false;
    if (pthread_equal(m_thread, pthread_self()) != 0) {
        // Called from the object's own turn: the loop ends after this turn, nobody can join it
        // here; let it finish on its own.
        pthread_detach(m_thread);
        return;
    }
    pthread_join(m_thread, nullptr);
}

int ThreadBase::HandleId() const {
    return m_bHasThread.load() ? static_cast<int>(m_thread) : 0;
}

void* ThreadBase::ThreadEntry(void* object) {
    ObserveThread(static_cast<ThreadBase*>(object));
    return nullptr;
}

void ThreadBase::ObserveThread(ThreadBase* object) {
    // Until CreateObserveThread has recorded this thread.
    { std::lock_guard<std::mutex> started(object->m_endMutex); }
    // The turn comes first and the pause after it: the interval is the gap between two turns.
    while (object->m_run_flag.load()) {
        if (object->TskProc() < 0) break;
        object->WaitNextTurn(object->m_tsk_inteval.load());
    }
    DBG_OUT(DBG_CRIT, "End of thread %s id = %d. \n", object->ThreadName(),
            static_cast<int>(pthread_self()));
    // Under the lock, so that a waiter cannot miss it; the waiter joins before it deletes the
    // object, and the join waits until this function has returned.
    std::lock_guard<std::mutex> lock(object->m_endMutex);
    object->m_bThreadEnded = true;
    object->m_endCv.notify_all();
}
