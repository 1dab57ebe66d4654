// ThreadBase: the active-object base of secc. Every long-lived worker (servers, sessions, the
// session manager, the EVSE adapter, SLAC controllers and responders) owns exactly one thread that
// calls its TskProc() again and again with a fixed pause in between (WaitNextTurn; an object that
// serves a descriptor ends the pause early when input arrives), until the run flag is cleared or
// TskProc() returns a negative value.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <pthread.h>

class ThreadBase {
public:
    ThreadBase() = default;
    // Joins a running thread. A derived class whose TskProc uses its own members must stop the
    // thread in its own destructor (TerminateObserveThread), because by the time this destructor
    // runs the derived part is already gone.
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    // One turn of the object; a negative result ends its thread. The base version logs and ends.
    virtual int TskProc();
    // Name used in every thread log line.
    virtual const char* ThreadName() const { return "ThreadBase"; }
    // The pause between two turns (`interval_us`). The base version sleeps it. An object whose
    // turn serves a descriptor waits on that descriptor instead, for at most the interval, so
    // that input arriving in the pause is served at once; the turns' timing rules stay as they
    // are, because a turn without input comes after the same interval as before.
    virtual void WaitNextTurn(int interval_us);

    // Starts the thread with a pause of `interval_us` microseconds between two turns. A thread that
    // ended by itself (TskProc < 0) is joined first, so that a paused session can be started again;
    // a thread that still runs is not started twice (false). A thread that cannot be created
    // (no memory for its stack, too many threads) is logged with its error number (false).
    // The new thread takes its first turn only after the thread is recorded here (HasThread), so
    // whoever sees it end also finds a thread to wait for and join.
    bool CreateObserveThread(int interval_us);
    // Clears the run flag and joins the thread (at most one turn plus one pause). Always true.
    bool TerminateObserveThread();

    bool IsRunning() const { return m_run_flag.load(); }
    bool HasThread() const { return m_bHasThread.load(); }
    // The thread's loop has ended (by itself or after a stop) and it only waits to be joined.
    bool ThreadEnded() const { return m_bThreadEnded.load(); }
    // Waits until the thread's loop has ended, at most `timeout_ms` (steady clock): true when it
    // has (or there is no thread), false when the time ran out. Joins nothing. A thread being
    // created meanwhile is waited for as well.
    bool WaitThreadEnded(int timeout_ms);

    // Tests' stand-in for the system's thread creation, called in CreateObserveThread with the
    // object just before pthread_create: a non-zero result is taken as the creation's error
    // (as EAGAIN when no thread can be had), 0 goes on to create the thread. Process-wide; none
    // (the default) creates every thread.
    using CreateSeam = int (*)(const ThreadBase& object);
    static void SetCreateSeam(CreateSeam seam);

protected:
    // The pause of WaitNextTurn spent waiting until `fd` is readable: 1 as soon as it is (the
    // rest of the pause is skipped), 0 when the interval ran out. An invalid descriptor or a
    // failed wait sleeps out the interval (0).
    static int PauseUntilReadable(int fd, int interval_us);
    // The stack of the object's thread in bytes; 0: the platform's default (8 MiB on Debian).
    // Objects made in numbers (sessions, SLAC responders) ask for less, so that a burst of them
    // does not use up a 32-bit board's address space.
    virtual size_t StackBytes() const { return 0; }
    // Called on the object's own thread.
    bool OnOwnThread() const;

    std::atomic<bool> m_run_flag{false};  // true while the thread is meant to run
    std::atomic<int> m_tsk_inteval{0};    // pause between two turns, microseconds

private:
    static void ObserveThread(ThreadBase* object);
    static void* ThreadEntry(void* object);
    // The log lines print the thread with %d: the low bits of its handle.
    int HandleId() const;
    void JoinThread();

    pthread_t m_thread{};                     // valid while m_bHasThread
    std::atomic<bool> m_bHasThread{false};    // false when none was started or after the join
    std::atomic<bool> m_bThreadEnded{false};  // set by the thread itself when its loop ends
    // Held while a thread is created and recorded (the new thread takes it before its first turn)
    // and when the loop ends; with m_endCv: the end of the loop, for waiters.
    std::mutex m_endMutex;
    std::condition_variable m_endCv;
};
