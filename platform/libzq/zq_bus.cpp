// The D-Bus part of the platform layer: one private connection per process, one thread that
// reads and writes it, two worker pools that run the caller's handlers.
//
// Why a loop of our own instead of dbus_connection_read_write_dispatch: replies and calls are sent
// from worker threads, and libdbus can only hand those bytes to the socket when the thread that
// polls it wakes up. Through the watch and wake-up functions the loop polls the connection's own
// descriptors plus an eventfd that libdbus pokes whenever something is queued, so a reply leaves
// at once instead of at the next poll time-out.
//
// A message queued while the loop reads: dbus_connection_send writes on the sending thread only
// if that thread gets libdbus's I/O path without waiting. When the loop has just taken the path
// to read (dbus_watch_handle), the sender only queues the message and calls the wake-up function;
// reading never turns the write watch on (only a write iteration does), so polling the watches
// alone would leave the message queued until the process sends another. Hence every turn of the
// loop, after the wake-up's eventfd is read, runs one write iteration that does not wait whenever
// libdbus still holds messages to send (SendHeld); the iteration also turns the write watch on
// for what the socket does not take at once.
//
// Why answers are matched here by serial instead of through DBusPendingCall: a blocking call in a
// worker would otherwise poll the same socket as the loop; here the loop alone reads, and the
// waiting thread sleeps on a condition variable until the loop hands it its answer.
//
// When the bus goes away (the daemon restarted, crashed, was killed for memory), the loop fails
// every waiting call at once, drops the dead connection and opens a new one every
// kReconnectIntervalMs until the bus is back; the new connection owns the same name with the same
// handler tables and subscribes to the same signals. Meanwhile every send and call fails at once
// with kZqErrNotConnected. The worker pools, the eventfd and the loop thread live from init to
// uninit, so nothing accumulates over any number of restarts. An answer to a call that came on the
// old connection goes to that connection (and is dropped there): each incoming call keeps a
// reference on the connection it came on.
//
// A peer that stops reading: the daemon keeps, per connection, at most 128 calls awaiting their
// answers and never times one out itself. Frames sent without a reply handler therefore ask for
// no answer (the daemon queues them for the peer and counts nothing), and the calls that do wait
// stay among Bus::pending, counted per target, until their answer or the daemon's error comes, even
// after their caller gave up: at kZqCallsPerTarget the next call to that target fails at once,
// and the others' calls go on. Errors still come back for frames without a handler (the daemon
// answers a refusal whatever the flag says), so those are kept by serial too (Bus::unanswered,
// apart from the calls: the loop scans the calls every turn, and these may be thousands), until
// their time limit, to name their target in the log (Complain).
//
// The daemon also counts the bytes it holds for a stalled peer against the sender (its
// max_incoming_bytes, 127 MiB by default), and stops reading a sender over it: every call of the
// sender would then stall. So the bytes of frames without a handler are counted per target
// (Bus::flows) until the target shows that it read them: every kZqProbeEvery bytes the layer
// sends it an org.freedesktop.DBus.Peer.Ping (which libdbus answers by itself in every peer),
// and the answer confirms all sent before it. Past kZqUnreadMax unconfirmed bytes, frames to that
// target fail at once.
//
// Lock order: g_life (init/uninit) -> Calls::mtx -> libdbus's connection lock -> Watches::mtx;
// g_complaints.mtx is taken alone. Neither the filter nor the watch callbacks call into libdbus
// while holding a lock of ours.
#include <dbus/dbus.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libzq.h"
#include "zq_names.h"
#include "zq_seam.h"

namespace zq {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Workers for method and signal handlers: enough that a few slow handlers (a save takes about
// 1.1 s) leave room for the others; the handlers of one service serialise themselves anyway.
constexpr int kHandlerWorkers = 4;
// Workers for the reply handlers of asynchronous calls.
constexpr int kReturnWorkers = 2;
// The loop wakes at least this often (to notice a lost connection and time-outs).
constexpr int kLoopMaxSleepMs = 1000;
// While the bus is away the loop tries to connect again this often: a daemon that is back is
// found within a quarter of a second; an attempt on a missing socket costs one failed connect().
constexpr int kReconnectIntervalMs = 250;
// What a frame costs at the daemon beyond its body (its header with the names), roughly.
constexpr int64_t kFrameHeaderBytes = 160;

// ---- worker pool ------------------------------------------------------------------------------

class WorkerPool {
public:
    void Start(int count) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_stopping = false;
        for (int i = 0; i < count; ++i) m_threads.emplace_back([this] { Run(); });
    }
    bool Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            if (m_stopping || m_threads.empty()) return false;
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_one();
        return true;
    }
    // Lets the running jobs finish, drops the queued ones, joins the threads.
    void Stop() {
        std::vector<std::thread> threads;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_stopping = true;
            threads.swap(m_threads);
        }
        m_cv.notify_all();
        for (std::thread& t : threads) t.join();
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            dropped.swap(m_jobs);
        }
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mtx);
                m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

// ---- state of the one connection ---------------------------------------------------------------

struct MethodEntry {
    MemberName name;
    ZQ_METHOD_HANDLER handler;
};
struct SignalEntry {
    MemberName name;
    ZQ_SIGNAL_HANDLER handler;
};

// One call waiting for its answer.
struct SyncWait {
    bool done = false;
    int result = kZqErrTimeout;
    int bufSize = 0;  // the caller's buffer: a longer answer is not copied
    std::vector<uint8_t> data;
};
struct Pending {
    std::shared_ptr<SyncWait> sync;   // a blocking caller, or
    ZQ_RETURN_HANDLER onReturn = nullptr;  // an asynchronous one (may be null)
    SteadyClock::time_point deadline;
    int timeoutMs = 0;
    std::string target;       // the short name ("OCPP.Message"): the log's and the count's key
    bool abandoned = false;   // its caller stopped waiting; kept (counted) until the answer comes
    bool probe = false;       // the layer's own Ping after frames without a handler (Flow)
};

// Frames without a handler to one target, in bytes, not yet shown to be read.
struct Flow {
    int64_t unconfirmed = 0;
    uint32_t probe = 0;     // the serial of the Ping on its way, or 0
    int64_t atProbe = 0;    // unconfirmed when it was sent: what its answer confirms
};

struct WatchEntry {
    DBusWatch* watch;
};
struct TimeoutEntry {
    DBusTimeout* timeout;
    SteadyClock::time_point armedAt;
};

struct Bus {
    bool open = false;           // between init and uninit (under g_life)
    std::string address;         // DBUS_SYSTEM_BUS_ADDRESS at init; empty: the system bus
    std::string busName;         // the name owned on the bus; empty for a pure caller
    DBusConnection* conn = nullptr;  // null while the bus is away; swapped by the loop under callMtx
    int wakeFd = -1;
    std::thread loop;
    std::atomic<bool> stop{false};

    std::vector<MethodEntry> methods;
    std::vector<SignalEntry> signals;

    // Watches and time-outs handed to us by libdbus (callbacks run under its connection lock).
    std::mutex watchMtx;
    std::vector<WatchEntry> watches;
    std::vector<TimeoutEntry> timeouts;

    // Calls sent and not yet answered, by serial (each counts for its target until it is answered).
    std::mutex callMtx;
    std::condition_variable callCv;
    std::map<uint32_t, Pending> pending;
    // Frames sent without asking for an answer, by serial (their target), and in the order of
    // their time limits.
    std::map<uint32_t, std::string> unanswered;
    std::deque<std::pair<SteadyClock::time_point, uint32_t>> unansweredUntil;
    std::map<std::string, Flow> flows;
    bool accepting = false;  // new calls may be sent (under callMtx)

    WorkerPool handlers;
    WorkerPool returns;
};

std::mutex g_life;
Bus g_bus;
std::atomic<ZQ_LOG_HANDLER> g_logHandler{nullptr};

// One line of the layer about its connection: to the system log and to the program's own log.
void LayerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LayerLog(const char* format, ...) {
    char line[kZqLogLineMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    log_send("%s", line);
    if (ZQ_LOG_HANDLER handler = g_logHandler.load()) handler(line);
}

// The name that the layer's lines give for this process on the bus.
const char* NameForLog() { return g_bus.busName.empty() ? "(a caller without a name)" : g_bus.busName.c_str(); }

// ---- failed frames in the log -------------------------------------------------------------------

// Frames that failed, by what they went to: one line a second at most for each, naming every
// kind of failure since the previous line with its count, so none is lost from the log and a
// flood gives one line a second.
constexpr auto kComplainEvery = std::chrono::seconds(1);

struct Complaint {
    SteadyClock::time_point lastLine;
    bool lined = false;
    std::map<std::string, uint32_t> unlogged;  // kind -> frames since the last line
};
struct Complaints {
    std::mutex mtx;
    std::map<std::string, Complaint> byWhat;
};
Complaints g_complaints;

std::string ComplaintLine(const std::string& what, std::map<std::string, uint32_t>* counts) {
    std::string line = "D-Bus " + what + " failed:";
    const char* sep = " ";
    for (const auto& kind : *counts) {
        line += sep + std::to_string(kind.second) + " x " + kind.first;
        sep = ", ";
    }
    counts->clear();
    return line;
}

// One failed frame: what it went to ("frames to OCPP.Message"), and how it failed.
void Complain(const std::string& what, const std::string& kind) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(g_complaints.mtx);
        Complaint& c = g_complaints.byWhat[what];
        ++c.unlogged[kind];
        const auto now = SteadyClock::now();
        if (c.lined && now - c.lastLine < kComplainEvery) return;  // the loop writes it later
        c.lined = true;
        c.lastLine = now;
        line = ComplaintLine(what, &c.unlogged);
    }
    log_send("%s", line.c_str());
}
void ComplainFrame(const std::string& target, const std::string& kind) { Complain("frames to " + target, kind); }

// Writes what waited for its second; the time until the next is due, in ms (at most maxMs).
int FlushComplaints(int maxMs) {
    std::vector<std::string> lines;
    int nextMs = maxMs;
    {
        std::lock_guard<std::mutex> lock(g_complaints.mtx);
        const auto now = SteadyClock::now();
        for (auto it = g_complaints.byWhat.begin(); it != g_complaints.byWhat.end();) {
            Complaint& c = it->second;
            if (c.unlogged.empty()) {
                // Quiet for a second: forgotten, so that the next failure is logged at once.
                if (now - c.lastLine >= kComplainEvery) {
                    it = g_complaints.byWhat.erase(it);
                    continue;
                }
            } else if (now - c.lastLine >= kComplainEvery) {
                c.lastLine = now;
                lines.push_back(ComplaintLine(it->first, &c.unlogged));
            } else {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.lastLine + kComplainEvery - now);
                nextMs = std::min<int>(nextMs, static_cast<int>(left.count()) + 1);
            }
            ++it;
        }
    }
    for (const std::string& line : lines) log_send("%s", line.c_str());
    return nextMs;
}

// A message far over kZqFrameMax was read (and refused): the memory that libdbus took to read it
// goes back to the system once it is freed. The allocator would keep it otherwise: each 30 MiB
// message raises its threshold for handing freed blocks back, and it never trims the top of a
// thread's heap below that (a few such messages held 200 MB for good). So from the first such
// message on, blocks of a MiB and more are mapped on their own and the heaps trimmed above a MiB
// (the station's programs allocate nothing that large otherwise), and the loop trims the rest
// once the message is freed.
constexpr int kBigAllocation = 1 << 20;
std::atomic<bool> g_trimDue{false};

void OnBigFrame() {  // loop thread, while the message is still alive
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, kBigAllocation);
        mallopt(M_TRIM_THRESHOLD, kBigAllocation);
    });
    g_trimDue = true;
}

void TrimAfterBigFrame() {
    if (g_trimDue.exchange(false)) malloc_trim(0);
}

std::string NoAnswerWithin(int ms) { return "no answer within " + std::to_string(ms) + " ms"; }
std::string OverFrameMax() { return "not sent (over " + std::to_string(kZqFrameMax) + " bytes)"; }

// The tests' seam (zq_seam.h): run from the wake-up function while the loop thread reads.
std::atomic<void (*)()> g_readHook{nullptr};
thread_local bool t_loopReading = false;

void Wake() {
    if (g_bus.wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t n = write(g_bus.wakeFd, &one, sizeof(one));
        (void)n;
    }
}

// ---- message helpers ---------------------------------------------------------------------------

// A message's frame, in place (valid while the message is): its bytes are copied only once their
// count is known to fit.
struct FrameView {
    const uint8_t* bytes = nullptr;
    int len = 0;
    void CopyTo(std::vector<uint8_t>* out) const {
        out->clear();
        if (len > 0 && bytes != nullptr) out->assign(bytes, bytes + len);
    }
};

// The frame of a message's first argument: a byte array, or (signals only, allowString) a string
// taken as its bytes. No argument gives no bytes; false when the first argument is of another type.
bool MessageFrame(DBusMessage* msg, FrameView* out, bool allowString = false) {
    *out = FrameView{};
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return true;  // no arguments
    const int type = dbus_message_iter_get_arg_type(&it);
    if (type == DBUS_TYPE_ARRAY && dbus_message_iter_get_element_type(&it) == DBUS_TYPE_BYTE) {
        DBusMessageIter sub;
        dbus_message_iter_recurse(&it, &sub);
        dbus_message_iter_get_fixed_array(&sub, &out->bytes, &out->len);
        return true;
    }
    if (allowString && type == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&it, &text);
        if (text != nullptr) {
            out->bytes = reinterpret_cast<const uint8_t*>(text);
            out->len = static_cast<int>(std::strlen(text));
        }
        return true;
    }
    return false;
}

// A call's frame: its arguments are exactly one byte array (zq_names.h), nothing less or more.
bool CallFrame(DBusMessage* msg, FrameView* out) {
    const char* signature = dbus_message_get_signature(msg);
    return signature != nullptr && std::strcmp(signature, "ay") == 0 && MessageFrame(msg, out);
}

bool AppendBytes(DBusMessage* msg, const void* buf, int len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    static const uint8_t kNone = 0;
    if (bytes == nullptr || len <= 0) {
        bytes = &kNone;
        len = 0;
    }
    return dbus_message_append_args(msg, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, len, DBUS_TYPE_INVALID) != 0;
}

// ---- method calls to us ------------------------------------------------------------------------

// One incoming call while its handler runs; priv of the handler and of reply points at it.
struct CallJob {
    DBusConnection* conn = nullptr;  // the connection the call came on (a reference of its own)
    DBusMessage* msg = nullptr;
    std::vector<uint8_t> data;  // the call's bytes plus a terminating 0 (not counted)
    std::atomic<int> replies{0};
    ~CallJob() {
        if (msg != nullptr) dbus_message_unref(msg);
        if (conn != nullptr) dbus_connection_unref(conn);
    }
};

void SendError(DBusMessage* call, const char* name, const char* text);

int SendAnswer(CallJob* job, int len, const void* buf) {
    if (dbus_message_get_no_reply(job->msg)) return 0;
    if (len > kZqFrameMax) {
        // Refused alone: the caller learns it at once, and the connection stays.
        Complain("answers", OverFrameMax());
        const std::string text = "answer of " + std::to_string(len) + " bytes, over the limit of " +
                                 std::to_string(kZqFrameMax);
        SendError(job->msg, DBUS_ERROR_LIMITS_EXCEEDED, text.c_str());
        return kZqErrTooLong;
    }
    DBusMessage* answer = dbus_message_new_method_return(job->msg);
    if (answer == nullptr) return kZqErrSend;
    int rc = kZqOk;
    if (!AppendBytes(answer, buf, len) || !dbus_connection_send(job->conn, answer, nullptr)) rc = kZqErrSend;
    dbus_message_unref(answer);
    return rc;
}

// The reply function handed to method handlers: the first answer goes out, later ones are ignored.
int ReplyOnce(int len, void* buf, void* priv) {
    CallJob* job = static_cast<CallJob*>(priv);
    if (job == nullptr || job->replies.fetch_add(1) != 0) return -1;
    if (len < 0 || (len > 0 && buf == nullptr)) len = 0;  // a malformed answer is sent as no bytes
    return SendAnswer(job, len, buf) == kZqOk ? 0 : -1;
}

void RunMethod(const std::shared_ptr<CallJob>& job, ZQ_METHOD_HANDLER handler) {
    const int len = static_cast<int>(job->data.size()) - 1;
    handler(len, job->data.data(), job.get(), &ReplyOnce);
    // A handler that returned without answering gets the empty answer, so its caller never waits.
    if (job->replies.fetch_add(1) == 0) SendAnswer(job.get(), 0, nullptr);
}

void SendError(DBusMessage* call, const char* name, const char* text) {
    if (dbus_message_get_no_reply(call)) return;
    DBusMessage* err = dbus_message_new_error(call, name, text);
    if (err == nullptr) return;
    dbus_connection_send(g_bus.conn, err, nullptr);
    dbus_message_unref(err);
}

bool SameName(const char* a, const std::string& b) { return a != nullptr && b == a; }

DBusHandlerResult OnMethodCall(DBusMessage* msg) {
    const char* path = dbus_message_get_path(msg);
    const char* iface = dbus_message_get_interface(msg);
    const char* member = dbus_message_get_member(msg);
    for (const MethodEntry& entry : g_bus.methods) {
        if (!SameName(path, entry.name.path) || !SameName(member, entry.name.member)) continue;
        // A call without an interface is allowed by D-Bus; the path and member then decide.
        if (iface != nullptr && entry.name.interface != iface) continue;
        FrameView frame;
        if (!CallFrame(msg, &frame)) {
            SendError(msg, DBUS_ERROR_INVALID_ARGS, "expected exactly one byte array (ay)");
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (frame.len > kZqFrameMax) {
            // Refused before any copy: a frame this long is no frame of the station's.
            OnBigFrame();
            const std::string text = "frame of " + std::to_string(frame.len) + " bytes, over the limit of " +
                                     std::to_string(kZqFrameMax);
            SendError(msg, DBUS_ERROR_LIMITS_EXCEEDED, text.c_str());
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        auto job = std::make_shared<CallJob>();
        frame.CopyTo(&job->data);
        job->data.push_back(0);
        dbus_message_ref(msg);
        job->msg = msg;
        job->conn = dbus_connection_ref(g_bus.conn);
        ZQ_METHOD_HANDLER handler = entry.handler;
        if (!g_bus.handlers.Post([job, handler] { RunMethod(job, handler); })) {
            SendError(msg, DBUS_ERROR_NO_SERVER, "service is stopping");
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;  // libdbus answers UnknownMethod
}

void OnSignal(DBusMessage* msg) {
    const char* iface = dbus_message_get_interface(msg);
    const char* member = dbus_message_get_member(msg);
    for (const SignalEntry& entry : g_bus.signals) {
        if (!SameName(iface, entry.name.interface) || !SameName(member, entry.name.member)) continue;
        FrameView frame;
        if (!MessageFrame(msg, &frame, true)) frame = FrameView{};
        if (frame.len > kZqFrameMax) {  // no frame of the station's: not copied
            OnBigFrame();
            continue;
        }
        auto data = std::make_shared<std::vector<uint8_t>>();
        frame.CopyTo(data.get());
        data->push_back(0);
        ZQ_SIGNAL_HANDLER handler = entry.handler;
        g_bus.handlers.Post([data, handler] { handler(static_cast<int>(data->size()) - 1, data->data()); });
    }
}

// ---- answers to our calls ----------------------------------------------------------------------

// The calls to target that await their answers (callMtx held): at most kZqCallsPerTarget for
// each of the few targets of a program.
bool AtCallLimit(const std::string& target) {
    int count = 0;
    for (const auto& entry : g_bus.pending) count += (entry.second.target == target) ? 1 : 0;
    return count >= kZqCallsPerTarget;
}

bool OnAnswer(DBusMessage* msg) {
    const uint32_t serial = dbus_message_get_reply_serial(msg);
    const bool isError = dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_ERROR;
    const char* errorName = isError ? dbus_message_get_error_name(msg) : nullptr;
    if (errorName == nullptr) errorName = "error";
    Pending call;
    FrameView frame;
    const bool framed = !isError && MessageFrame(msg, &frame);
    bool unanswered = false;  // an error for a frame sent without a handler, or for nothing known
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        auto it = g_bus.pending.find(serial);
        if (it == g_bus.pending.end()) {
            if (!isError) return false;
            auto sent = g_bus.unanswered.find(serial);
            if (sent != g_bus.unanswered.end()) {
                call.target = sent->second;
                g_bus.unanswered.erase(sent);
            }
            unanswered = true;
        } else {
            call = it->second;
            g_bus.pending.erase(it);
            if (call.probe) {
                // Any answer but a refusal of the Ping itself for lack of room shows that the
                // daemon holds none of the frames sent before it any more.
                auto flow = g_bus.flows.find(call.target);
                if (flow != g_bus.flows.end() && flow->second.probe == serial) {
                    if (!isError || std::strcmp(errorName, DBUS_ERROR_LIMITS_EXCEEDED) != 0) {
                        flow->second.unconfirmed -= flow->second.atProbe;
                    }
                    flow->second.probe = 0;
                    flow->second.atProbe = 0;
                }
                return true;
            }
            if (call.sync) {
                SyncWait& w = *call.sync;
                w.done = true;
                if (isError || !framed) {
                    w.result = kZqErrRemote;
                } else if (frame.len > w.bufSize) {
                    w.result = kZqErrTooLong;  // not copied
                    if (frame.len > kZqFrameMax) OnBigFrame();
                } else {
                    w.result = kZqOk;
                    frame.CopyTo(&w.data);
                }
            }
        }
    }
    if (unanswered) {
        // The bus or the peer refused it. (One that matches nothing is logged too, its target
        // forgotten: its time limit passed before the refusal came.)
        if (call.target.empty()) {
            Complain("frames (target unknown)", errorName);
        } else {
            ComplainFrame(call.target, errorName);
        }
        return true;
    }
    if (isError) ComplainFrame(call.target, errorName);
    if (call.sync) {
        g_bus.callCv.notify_all();
        return true;
    }
    if (isError || call.onReturn == nullptr || !framed) return true;
    if (frame.len > kZqFrameMax) {
        OnBigFrame();
        ComplainFrame(call.target, "answer refused (over " + std::to_string(kZqFrameMax) + " bytes)");
        return true;
    }
    auto data = std::make_shared<std::vector<uint8_t>>();
    frame.CopyTo(data.get());
    data->push_back(0);
    ZQ_RETURN_HANDLER handler = call.onReturn;
    g_bus.returns.Post([data, handler] { handler(static_cast<int>(data->size()) - 1, data->data()); });
    return true;
}

// Ends asynchronous calls past their time limit (a call that awaits an answer stays counted until
// it comes) and writes the failures due in the log; the time until the next is due, in ms.
int ExpireCalls() {
    const auto now = SteadyClock::now();
    int nextMs = kLoopMaxSleepMs;
    std::vector<std::pair<std::string, int>> late;  // target, time limit
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        for (auto it = g_bus.pending.begin(); it != g_bus.pending.end();) {
            Pending& call = it->second;
            if (call.sync || call.abandoned) {
                ++it;
                continue;
            }
            if (call.deadline <= now) {
                late.emplace_back(call.target, call.timeoutMs);
                call.abandoned = true;
                call.onReturn = nullptr;
            } else {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call.deadline - now).count();
                nextMs = std::min<int>(nextMs, static_cast<int>(left) + 1);
            }
            ++it;
        }
        // Frames without a handler that no refusal came for by their time limit: the bus took them.
        // (Nothing waits for these: the loop's next turn, within a second, is soon enough.)
        while (!g_bus.unansweredUntil.empty() && g_bus.unansweredUntil.front().first <= now) {
            g_bus.unanswered.erase(g_bus.unansweredUntil.front().second);
            g_bus.unansweredUntil.pop_front();
        }
    }
    for (const auto& call : late) ComplainFrame(call.first, NoAnswerWithin(call.second));
    TrimAfterBigFrame();  // the last turn's dispatch has freed the message
    return FlushComplaints(nextMs);
}

DBusHandlerResult Filter(DBusConnection*, DBusMessage* msg, void*) {
    switch (dbus_message_get_type(msg)) {
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR:
        return OnAnswer(msg) ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        return OnMethodCall(msg);
    case DBUS_MESSAGE_TYPE_SIGNAL:
        OnSignal(msg);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    default:
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
}

// ---- the loop ---------------------------------------------------------------------------------

dbus_bool_t AddWatch(DBusWatch* watch, void*) {
    {
        std::lock_guard<std::mutex> lock(g_bus.watchMtx);
        g_bus.watches.push_back({watch});
    }
    Wake();
    return TRUE;
}
void RemoveWatch(DBusWatch* watch, void*) {
    {
        std::lock_guard<std::mutex> lock(g_bus.watchMtx);
        auto& v = g_bus.watches;
        v.erase(std::remove_if(v.begin(), v.end(), [watch](const WatchEntry& e) { return e.watch == watch; }), v.end());
    }
    Wake();
}
void ToggleWatch(DBusWatch*, void*) { Wake(); }

dbus_bool_t AddTimeout(DBusTimeout* timeout, void*) {
    {
        std::lock_guard<std::mutex> lock(g_bus.watchMtx);
        g_bus.timeouts.push_back({timeout, SteadyClock::now()});
    }
    Wake();
    return TRUE;
}
void RemoveTimeout(DBusTimeout* timeout, void*) {
    std::lock_guard<std::mutex> lock(g_bus.watchMtx);
    auto& v = g_bus.timeouts;
    v.erase(std::remove_if(v.begin(), v.end(), [timeout](const TimeoutEntry& e) { return e.timeout == timeout; }), v.end());
}
void ToggleTimeout(DBusTimeout* timeout, void*) {
    {
        std::lock_guard<std::mutex> lock(g_bus.watchMtx);
        for (TimeoutEntry& e : g_bus.timeouts) {
            if (e.timeout == timeout) e.armedAt = SteadyClock::now();
        }
    }
    Wake();
}
void WakeMain(void*) {
    Wake();
    if (t_loopReading) {
        if (void (*hook)() = g_readHook.load()) hook();
    }
}

// Hands to the socket what libdbus still holds (a message queued while this thread read: see the
// top of the file). The iteration does not wait for the I/O path: a thread that holds it then is
// in the write iteration of its own send, which covers every message queued before it.
void SendHeld() {
    if (dbus_connection_has_messages_to_send(g_bus.conn)) dbus_connection_read_write(g_bus.conn, 0);
}

void FailAllCalls(int result) {
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        for (auto& entry : g_bus.pending) {
            if (entry.second.sync) {
                entry.second.sync->done = true;
                entry.second.sync->result = result;
            }
        }
        g_bus.pending.clear();
        g_bus.unanswered.clear();
        g_bus.unansweredUntil.clear();
        g_bus.flows.clear();
    }
    g_bus.callCv.notify_all();
}

// Serves the connection until it is lost (true) or the layer stops (false).
bool Serve() {
    while (!g_bus.stop.load()) {
        std::vector<pollfd> fds;
        std::vector<DBusWatch*> polled;
        fds.push_back({g_bus.wakeFd, POLLIN, 0});
        polled.push_back(nullptr);
        int sleepMs = ExpireCalls();
        const auto now = SteadyClock::now();
        std::vector<DBusTimeout*> due;
        {
            std::lock_guard<std::mutex> lock(g_bus.watchMtx);
            for (const WatchEntry& e : g_bus.watches) {
                if (!dbus_watch_get_enabled(e.watch)) continue;
                const unsigned flags = dbus_watch_get_flags(e.watch);
                short events = 0;
                if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
                if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
                fds.push_back({dbus_watch_get_unix_fd(e.watch), events, 0});
                polled.push_back(e.watch);
            }
            for (TimeoutEntry& e : g_bus.timeouts) {
                if (!dbus_timeout_get_enabled(e.timeout)) continue;
                const auto at = e.armedAt + std::chrono::milliseconds(dbus_timeout_get_interval(e.timeout));
                if (at <= now) {
                    due.push_back(e.timeout);
                    e.armedAt = now;
                } else {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
                    sleepMs = std::min<int>(sleepMs, static_cast<int>(left) + 1);
                }
            }
        }
        for (DBusTimeout* t : due) dbus_timeout_handle(t);
        if (!due.empty()) sleepMs = 0;

        const int n = poll(fds.data(), fds.size(), sleepMs);
        if (n > 0) {
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                ssize_t r = read(g_bus.wakeFd, &count, sizeof(count));
                (void)r;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                unsigned flags = 0;
                if (fds[i].revents & POLLIN) flags |= DBUS_WATCH_READABLE;
                if (fds[i].revents & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
                if (fds[i].revents & POLLHUP) flags |= DBUS_WATCH_HANGUP;
                if (fds[i].revents & POLLERR) flags |= DBUS_WATCH_ERROR;
                bool present = false;
                {
                    std::lock_guard<std::mutex> lock(g_bus.watchMtx);
                    for (const WatchEntry& e : g_bus.watches) present = present || e.watch == polled[i];
                }
                // A watch still listed is valid: libdbus drops watches only when the transport
                // closes, which is this thread's doing or uninit's after this thread has ended.
                // (A write failure on a worker thread after the daemon died can also close it;
                // the next check below then finds the connection lost.)
                if (present) {
                    t_loopReading = (flags & DBUS_WATCH_READABLE) != 0;
                    dbus_watch_handle(polled[i], flags);
                    t_loopReading = false;
                }
            }
        }
        // Every turn, whatever woke it: the eventfd was read above, so a wake-up that comes
        // after this check makes the next poll return at once.
        SendHeld();
        // (The iteration may have read messages too: they are dispatched here with the rest.)
        while (dbus_connection_dispatch(g_bus.conn) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        if (!dbus_connection_get_is_connected(g_bus.conn)) {
            // The bus went away: every waiting call fails now rather than at its time limit.
            {
                std::lock_guard<std::mutex> lock(g_bus.callMtx);
                g_bus.accepting = false;
            }
            FailAllCalls(kZqErrNotConnected);
            return true;
        }
    }
    return false;
}

// Waits up to ms for a wake-up (uninit's, above all) and consumes it.
void WaitWake(int ms) {
    pollfd p{g_bus.wakeFd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        uint64_t count = 0;
        ssize_t r = read(g_bus.wakeFd, &count, sizeof(count));
        (void)r;
    }
}

std::string SignalRule(const MemberName& name) {
    return "type='signal',interface='" + name.interface + "',member='" + name.member + "'";
}

// Closes a connection that OpenConnection hooked up: the loop forgets its watches and time-outs.
// Calls still being handled keep their own references; their answers go nowhere.
void CloseConnection(DBusConnection* conn) {
    if (conn == nullptr) return;
    dbus_connection_remove_filter(conn, &Filter, nullptr);
    dbus_connection_set_watch_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_wakeup_main_function(conn, nullptr, nullptr, nullptr);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    std::lock_guard<std::mutex> lock(g_bus.watchMtx);
    g_bus.watches.clear();
    g_bus.timeouts.clear();
}

void Discard(DBusConnection* conn) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// A private connection of its own to the bus at address (empty: the system bus), registered, that
// a loss does not end the process with; null when the bus cannot be reached.
DBusConnection* OpenBus(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = nullptr;
    if (!address.empty()) {
        conn = dbus_connection_open_private(address.c_str(), &err);
        if (conn != nullptr && !dbus_bus_register(conn, &err)) {
            Discard(conn);
            conn = nullptr;
        }
    } else {
        conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    }
    dbus_error_free(&err);
    if (conn != nullptr) dbus_connection_set_exit_on_disconnect(conn, FALSE);
    return conn;
}

// The bus as dbs_connect_init picks it: DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus.
// Read on every start (libdbus itself would read it once per process), so a test can give each
// run its own private daemon.
std::string BusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return (address != nullptr) ? address : "";
}

// Connects to the bus of g_bus.address, owns g_bus.busName, subscribes to the signal table and
// hooks the connection to the loop (filter, watches, time-outs, wake-up). The connection, or null
// with *rc below 0 and nothing left open. The blocking set-up calls run before the loop reads it.
DBusConnection* OpenConnection(int* rc) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = OpenBus(g_bus.address);
    *rc = kZqErrConnect;
    if (conn == nullptr) return nullptr;

    if (!g_bus.busName.empty()) {
        const int owned = dbus_bus_request_name(conn, g_bus.busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        dbus_error_free(&err);
        if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            Discard(conn);
            *rc = kZqErrName;
            return nullptr;
        }
    }
    for (const SignalEntry& entry : g_bus.signals) {
        dbus_bus_add_match(conn, SignalRule(entry.name).c_str(), &err);
        if (dbus_error_is_set(&err)) {
            dbus_error_free(&err);
            Discard(conn);
            return nullptr;
        }
    }
    if (!dbus_connection_add_filter(conn, &Filter, nullptr, nullptr)) {
        Discard(conn);
        return nullptr;
    }
    if (!dbus_connection_set_watch_functions(conn, &AddWatch, &RemoveWatch, &ToggleWatch, nullptr, nullptr) ||
        !dbus_connection_set_timeout_functions(conn, &AddTimeout, &RemoveTimeout, &ToggleTimeout, nullptr, nullptr)) {
        CloseConnection(conn);
        return nullptr;
    }
    // Adding the watches woke the loop, so what arrived during the set-up calls is dispatched at once.
    dbus_connection_set_wakeup_main_function(conn, &WakeMain, nullptr, nullptr);
    *rc = kZqOk;
    return conn;
}

// Opens a new connection every kReconnectIntervalMs until one is up (true) or the layer stops.
bool Reconnect() {
    while (!g_bus.stop.load()) {
        int rc = kZqOk;
        if (DBusConnection* conn = OpenConnection(&rc)) {
            std::lock_guard<std::mutex> lock(g_bus.callMtx);
            g_bus.conn = conn;
            g_bus.accepting = true;
            return true;
        }
        // The failures counted before the loss still reach the log while the bus is away.
        WaitWake(FlushComplaints(kReconnectIntervalMs));
    }
    return false;
}

// The loop thread: serves the connection, and after each loss connects again.
void Loop() {
    while (Serve()) {
        DBusConnection* lost = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_bus.callMtx);
            std::swap(lost, g_bus.conn);
        }
        CloseConnection(lost);
        LayerLog("D-Bus connection lost: %s is off the bus until the bus is back", NameForLog());
        if (!Reconnect()) return;
        LayerLog("D-Bus connection back: %s is on the bus again", NameForLog());
    }
}

// After a frame without a handler to target: a Ping to it, once kZqProbeEvery bytes await one
// and none is on its way (callMtx held; a Ping that cannot be sent is tried after the next frame).
void ProbeIfDue(const std::string& shortName, const MemberName& target) {
    Flow& flow = g_bus.flows[shortName];
    if (flow.probe != 0 || flow.unconfirmed < kZqProbeEvery || AtCallLimit(shortName)) {
        return;
    }
    DBusMessage* ping = dbus_message_new_method_call(target.busName.c_str(), "/", DBUS_INTERFACE_PEER, "Ping");
    if (ping == nullptr) return;
    uint32_t serial = 0;
    if (dbus_connection_send(g_bus.conn, ping, &serial) && serial != 0) {
        Pending pending;
        pending.target = shortName;
        pending.probe = true;
        pending.abandoned = true;  // no caller and no time limit: it holds its place until answered
        g_bus.pending[serial] = std::move(pending);
        flow.probe = serial;
        flow.atProbe = flow.unconfirmed;
    }
    dbus_message_unref(ping);
}

// Sends one call and registers it; the serial, or 0 on failure (result in *rc). A pending that
// has neither a blocking caller nor a reply handler asks for no answer.
uint32_t SendCall(const METHOD_DATA* d, Pending pending, int* rc) {
    MemberName target;
    if (d == nullptr || d->target == nullptr || d->send_len < 0 || (d->send_len > 0 && d->send_buf == nullptr) ||
        !MapMemberName(d->target, &target)) {
        *rc = kZqErrArgs;
        return 0;
    }
    pending.target = d->target;
    // Asks for no answer: kept in Bus::unanswered instead, not counted.
    const bool noReply = !pending.sync && pending.onReturn == nullptr;
    // Checked before the message is built: the bus would drop the whole connection for a message
    // over its limit, and kZqFrameMax is far below that.
    if (d->send_len > kZqFrameMax) {
        ComplainFrame(pending.target, OverFrameMax());
        *rc = kZqErrTooLong;
        return 0;
    }
    DBusMessage* msg = dbus_message_new_method_call(target.busName.c_str(), target.path.c_str(),
                                                    target.interface.c_str(), target.member.c_str());
    if (msg == nullptr || !AppendBytes(msg, d->send_buf, d->send_len)) {
        if (msg != nullptr) dbus_message_unref(msg);
        *rc = kZqErrSend;
        return 0;
    }
    if (noReply) dbus_message_set_no_reply(msg, TRUE);
    uint32_t serial = 0;
    bool unread = false;  // refused: kZqUnreadMax bytes to the target not shown to be read
    {
        // Registered under the same lock that the loop takes to look an answer up, so even an
        // immediate answer finds its caller.
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        auto flow = g_bus.flows.find(pending.target);
        const int64_t bytes = static_cast<int64_t>(d->send_len) + kFrameHeaderBytes;
        if (!g_bus.accepting || g_bus.conn == nullptr) {
            *rc = kZqErrNotConnected;
        } else if (!noReply && AtCallLimit(pending.target)) {
            *rc = kZqErrPeerBusy;  // the target does not read: only its own calls fail
        } else if (noReply && flow != g_bus.flows.end() && flow->second.unconfirmed + bytes > kZqUnreadMax) {
            *rc = kZqErrPeerBusy;
            unread = true;
            ProbeIfDue(pending.target, target);  // a Ping that could not be sent before goes now
        } else if (!dbus_connection_send(g_bus.conn, msg, &serial) || serial == 0) {
            *rc = kZqErrSend;
            serial = 0;
        } else if (noReply) {
            g_bus.unanswered[serial] = pending.target;
            g_bus.unansweredUntil.emplace_back(pending.deadline, serial);
            g_bus.flows[pending.target].unconfirmed += bytes;
            ProbeIfDue(pending.target, target);
            *rc = kZqOk;
        } else {
            g_bus.pending[serial] = std::move(pending);
            *rc = kZqOk;
        }
    }
    dbus_message_unref(msg);
    if (unread) {
        ComplainFrame(d->target, "not sent (" + std::to_string(kZqUnreadMax >> 20) + " MiB not yet read)");
    } else if (*rc == kZqErrPeerBusy) {
        ComplainFrame(d->target, "not sent (" + std::to_string(kZqCallsPerTarget) + " calls await answers)");
    }
    return serial;
}

int TimeoutOf(const METHOD_DATA* d) { return (d != nullptr && d->timeout > 0) ? d->timeout : kZqDefaultTimeoutMs; }

}  // namespace
}  // namespace zq

using namespace zq;

void zq::SetReadHookForTest(void (*hook)()) { g_readHook.store(hook); }

int dbs_connect_init(const char* busname, MSG_MONITOR* monitor) {
    std::lock_guard<std::mutex> life(g_life);
    if (g_bus.open) return kZqErrBusy;

    ServiceName service;
    if (busname != nullptr && !MapServiceName(busname, &service)) return kZqErrArgs;
    std::vector<MethodEntry> methods;
    std::vector<SignalEntry> signals;
    if (monitor != nullptr && monitor->mdfun != nullptr) {
        for (const METHOD_FUN* f = monitor->mdfun; f->name != nullptr || f->deal_method != nullptr; ++f) {
            MethodEntry entry{{}, f->deal_method};
            if (f->name == nullptr || f->deal_method == nullptr || !MapMemberName(f->name, &entry.name)) return kZqErrArgs;
            methods.push_back(entry);
        }
    }
    if (monitor != nullptr && monitor->sgfun != nullptr) {
        for (const SIGNAL_FUN* f = monitor->sgfun; f->name != nullptr || f->deal_signal != nullptr; ++f) {
            SignalEntry entry{{}, f->deal_signal};
            if (f->name == nullptr || f->deal_signal == nullptr || !MapMemberName(f->name, &entry.name)) return kZqErrArgs;
            signals.push_back(entry);
        }
    }

    dbus_threads_init_default();
    // A connection made again after a loss goes to the same address.
    g_bus.address = BusAddress();
    g_bus.busName = (busname != nullptr) ? service.busName : "";
    g_bus.methods = methods;
    g_bus.signals = signals;
    g_bus.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int rc = kZqErrConnect;
    DBusConnection* conn = (g_bus.wakeFd >= 0) ? OpenConnection(&rc) : nullptr;
    if (conn == nullptr) {
        if (g_bus.wakeFd >= 0) close(g_bus.wakeFd);
        g_bus.wakeFd = -1;
        g_bus.methods.clear();
        g_bus.signals.clear();
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        g_bus.conn = conn;
        g_bus.accepting = true;
    }
    g_bus.handlers.Start(kHandlerWorkers);
    g_bus.returns.Start(kReturnWorkers);
    g_bus.stop = false;
    g_bus.loop = std::thread(&Loop);
    g_bus.open = true;
    return kZqOk;
}

void dbs_connect_uninit(void) {
    std::lock_guard<std::mutex> life(g_life);
    if (!g_bus.open) return;
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        g_bus.accepting = false;
    }
    // Waiting callers fail first, so that handlers blocked in a call can finish.
    FailAllCalls(kZqErrNotConnected);
    g_bus.handlers.Stop();
    g_bus.returns.Stop();
    g_bus.stop = true;
    Wake();
    if (g_bus.loop.joinable()) g_bus.loop.join();
    DBusConnection* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_bus.callMtx);
        std::swap(conn, g_bus.conn);
    }
    // The answers of the handlers that just finished leave before the connection closes.
    if (conn != nullptr && dbus_connection_get_is_connected(conn)) dbus_connection_flush(conn);
    CloseConnection(conn);
    close(g_bus.wakeFd);
    g_bus.wakeFd = -1;
    g_bus.methods.clear();
    g_bus.signals.clear();
    g_bus.open = false;
}

void dbs_set_log_handler(ZQ_LOG_HANDLER handler) { g_logHandler.store(handler); }

bool dbs_name_owned(const char* busname) {
    ServiceName service;
    if (busname == nullptr || !MapServiceName(busname, &service)) return false;
    DBusConnection* conn = OpenBus(BusAddress());
    if (conn == nullptr) return false;
    DBusError err;
    dbus_error_init(&err);
    const bool owned = dbus_bus_name_has_owner(conn, service.busName.c_str(), &err) != 0;
    dbus_error_free(&err);
    Discard(conn);
    return owned;
}

int dbs_send_method_async(METHOD_DATA* d, ZQ_RETURN_HANDLER deal_return) {
    Pending pending;
    pending.onReturn = deal_return;
    pending.timeoutMs = TimeoutOf(d);
    pending.deadline = SteadyClock::now() + std::chrono::milliseconds(pending.timeoutMs);
    int rc = kZqOk;
    SendCall(d, pending, &rc);
    if (rc == kZqOk) Wake();  // the loop picks up the new time limit
    return rc;
}

int dbs_send_method_sync(METHOD_DATA* d, int revbufsize, int* revlen, void* revbuf) {
    if (revlen != nullptr) *revlen = -1;
    if (revlen == nullptr || revbufsize < 0 || (revbufsize > 0 && revbuf == nullptr)) return kZqErrArgs;
    Pending pending;
    auto wait = std::make_shared<SyncWait>();
    wait->bufSize = revbufsize;
    pending.sync = wait;
    pending.timeoutMs = TimeoutOf(d);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(pending.timeoutMs);
    pending.deadline = deadline;
    int rc = kZqOk;
    const uint32_t serial = SendCall(d, pending, &rc);
    if (rc != kZqOk) return rc;

    std::unique_lock<std::mutex> lock(g_bus.callMtx);
    SyncWait& w = *wait;
    if (!g_bus.callCv.wait_until(lock, deadline, [&w] { return w.done; })) {
        // An answer arriving later finds no caller and is dropped; until it comes the call still
        // holds its place at the daemon, so it stays counted.
        auto it = g_bus.pending.find(serial);
        if (it != g_bus.pending.end()) {
            it->second.sync.reset();
            it->second.abandoned = true;
        }
        lock.unlock();
        ComplainFrame(d->target, NoAnswerWithin(TimeoutOf(d)));
        return kZqErrTimeout;
    }
    if (w.result != kZqOk) return w.result;
    if (static_cast<int>(w.data.size()) > revbufsize) return kZqErrTooLong;
    if (!w.data.empty()) std::memcpy(revbuf, w.data.data(), w.data.size());
    *revlen = static_cast<int>(w.data.size());
    return kZqOk;
}
