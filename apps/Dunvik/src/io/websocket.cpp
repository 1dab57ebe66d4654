#include "io/websocket.h"

#include <libwebsockets.h>
#include <errno.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "io/connect_watch.h"
#include "io/cppipe.h"
#include "io/frame_guard.h"
#include "io/pipe_framer.h"
#include "mono_clock.h"
#include "msglist.h"
#include "station_path.h"
#include "utils/assist_func.h"
#include "utils/ca.h"
#include "utils/log.h"
#include "utils/timing.h"

std::atomic<int> nowConnectStaus{-1};

namespace {

// How far the library's own time-outs of each stage of an attempt lie beyond the broker's
// connection deadline.
constexpr unsigned int kStageTimeoutSlackSecs = 10;

// One queued message; the text starts after LWS_PRE bytes that the library needs for its header.
struct OutBuf {
    int len;
    unsigned char* outbuf;
};

LinkList g_cpWsList = nullptr;
std::mutex g_sendbuf_mutex;

// The context is created and destroyed by the service thread; other threads only wake it, under
// this mutex, so that they never touch a context that is being destroyed.
std::mutex g_contextMutex;
lws_context* context = nullptr;

// Service thread only.
lws* g_liveWsi = nullptr;  // the established connection, or null
lws* g_requestWsi = nullptr;  // the connection of the latest request until the library frees it
int g_errorCount = 0;      // connection errors since start or since the last pause
bool g_pausePending = false;
std::string g_rxMessage;   // the message from the CSMS being received, piece by piece
size_t g_rxSize = 0;       // its length so far, also while one that is too long is skipped
bool g_rxSkipping = false;
lws_sorted_usec_list_t g_stepTimer;  // bounds each wait of the service step
std::string g_hostHeader;
bool g_maskLogged = false;
std::string g_certRefusal;  // why the CSMS certificate of the current request was refused, or ""
std::string g_serverAlert;  // the first fatal TLS alert the CSMS sent on the current request, or ""

// The connection attempt under way: from the request until the link is established or the attempt
// has ended. However it ends without a link (the library's connection error, a close or a
// destruction of its connection without one, or the broker's own deadline), it ends once, as one
// connection error.
enum class Phase {
    kNone,     // no attempt under way
    kTcp,      // the request was made: TCP connection
    kTls,      // the TLS handshake has begun
    kUpgrade,  // the websocket upgrade request has gone out
};
struct Attempt {
    Phase phase = Phase::kNone;
    lws* wsi = nullptr;     // its connection, once the library has returned it
    int64_t startMs = 0;    // monotonic
    std::string tlsFailure;  // OpenSSL's reason of a failed TLS handshake, or ""
    bool tlsPeerEnded = false;  // the TLS handshake failed because the CSMS ended the connection
};
Attempt g_attempt;

std::atomic<bool> g_haveHandle{false};  // a first connection handle exists
std::atomic<bool> destroy_flag{false};

std::string g_wsPath;
std::string g_authorization;
int g_tlsFlags = 0;
lws_protocols protocols[2];

// First connection result, handed from the service thread to websocket_init.
std::mutex g_firstMutex;
std::condition_variable g_firstCv;
int g_firstResult = 0;  // 0 pending, 1 handle, -1 gave up

const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }
bool Set(const char* s) { return s != nullptr && *s != '\0'; }

void push(const char* in, int len) {
    OutBuf* out = static_cast<OutBuf*>(malloc(sizeof(OutBuf)));
    unsigned char* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + LWS_PRE));
    if (out == nullptr || buf == nullptr) {
        free(out);
        free(buf);
        LOG_ERR("no memory for a message of %d bytes", len);
        return;
    }
    memcpy(buf + LWS_PRE, in, static_cast<size_t>(len));
    out->len = len;
    out->outbuf = buf;
    std::lock_guard<std::mutex> lock(g_sendbuf_mutex);
    PushBack_LinkList(g_cpWsList, out);
    LOG_INFO("[ws push]:%s|", LogText(in, static_cast<size_t>(len)).c_str());
}

// Removes the oldest message; null when the queue is empty. `more` tells whether others wait.
OutBuf* pop(bool* more) {
    std::lock_guard<std::mutex> lock(g_sendbuf_mutex);
    OutBuf* out = static_cast<OutBuf*>(RemoveByPos_LinkList(g_cpWsList, 0));
    *more = Size_LinkList(g_cpWsList) > 0;
    return out;
}

bool QueueEmpty() {
    std::lock_guard<std::mutex> lock(g_sendbuf_mutex);
    return Size_LinkList(g_cpWsList) <= 0;
}

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// One context serves every attempt. Each new context costs the library's TLS set-up again (a
// client TLS context with the system's and the station's CA certificates loaded, some 200,000
// allocations, also without TLS) and memory for good: the library takes two new OpenSSL ex-data
// indexes for every context (a heap profile: one block per context from CRYPTO_get_ex_new_index
// under lws_create_context, never freed), and every later TLS object's ex-data array is as long
// as the highest index it is given. Made anew for each attempt, that was about 0.15 KB of
// resident memory per attempt, 4 MB a day through an outage. The context is
// made anew only when the files it read have changed since it was made (a client certificate
// installed or removed is used from the next attempt on, as before) or when the library does not
// let go of an ended connection.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};  // also a rewrite that set the size and modification time back (touch -r)
};
FileId IdOf(const char* path) {
    FileId id;
    struct stat st{};
    if (path == nullptr || stat(path, &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}
bool Same(const FileId& a, const FileId& b) {
    return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}
// The CA bundle, the client certificate and its key as the context read them.
struct ContextFiles {
    FileId ca, cert, key;
};
ContextFiles g_contextFiles;
ContextFiles FilesNow() {
    return {IdOf(StationPath(CA_FILE_PATH).c_str()), IdOf(StationPath(CLIENT_CERT_PATH).c_str()),
            IdOf(StationPath(CLIENT_KEY_PATH).c_str())};
}
bool ContextFilesChanged() {
    const ContextFiles now = FilesNow();
    return !Same(now.ca, g_contextFiles.ca) || !Same(now.cert, g_contextFiles.cert) || !Same(now.key, g_contextFiles.key);
}

// Why the CA bundle at `path` gives the TLS context no certificate to trust, or "" when it gives
// some. It is read as OpenSSL reads it for the context: PEM blocks only, and one broken block
// spoils the whole file.
std::string CaBundleProblem(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "it is missing" : std::string("it cannot be read (") + strerror(errno) + ")";
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_size == 0) return "it is empty";
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return std::string("it cannot be read (") + strerror(errno) + ")";
    ERR_clear_error();
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) {
        const unsigned long error = ERR_peek_last_error();
        const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
        ERR_clear_error();
        return std::string("its PEM text is broken (") + (reason != nullptr ? reason : "unreadable") + ")";
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) certificates += sk_X509_INFO_value(infos, i)->x509 != nullptr;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return certificates > 0 ? "" : "it holds no PEM certificate";
}

// The CA bundle's problem as last logged, and the file it was found in: one line until either
// changes.
std::string g_caProblemLogged;
FileId g_caProblemFile;

// Names a CA bundle that gives the TLS context nothing to trust, as the context is made: without
// this line every attempt would only say that the CSMS certificate has an unknown issuer.
void CheckCaBundle(const FileId& now) {
    if ((g_tlsFlags & LCCSCF_USE_SSL) == 0) return;
    const std::string path = StationPath(CA_FILE_PATH);
    const std::string problem = CaBundleProblem(path);
    if (problem.empty()) {
        g_caProblemLogged.clear();
        return;
    }
    if (problem == g_caProblemLogged && Same(now, g_caProblemFile)) return;
    LOG_ERR("TLS: the CA bundle %s cannot be used: %s; no CSMS certificate can be checked against it", path.c_str(),
            problem.c_str());
    g_caProblemLogged = problem;
    g_caProblemFile = now;
}

lws_context* CreateContext() {
    lws_context_creation_info info;
    g_contextFiles = FilesNow();
    CheckCaBundle(g_contextFiles.ca);
    LinkContextSettings(&info);
    return lws_create_context(&info);
}

void SetContext(lws_context* ctx) {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    context = ctx;
}

lws_context* CreateContextRetrying() {
    for (;;) {
        lws_context* ctx = CreateContext();
        if (ctx != nullptr) {
            SetContext(ctx);
            return ctx;
        }
        LOG_ERR("cannot create the websocket context, retrying");
        SleepMs(g_timings.reconnectMs);
    }
}

// Why the library refused a connection request at once (below).
std::string RefusedAtOnceReason();

lws* Connect(lws_context* ctx) {
    lws_client_connect_info ccinfo;
    memset(&ccinfo, 0, sizeof(ccinfo));
    ccinfo.context = ctx;
    ccinfo.address = appConf.url;
    ccinfo.port = appConf.port;
    ccinfo.path = g_wsPath.c_str();
    ccinfo.host = g_hostHeader.c_str();
    ccinfo.origin = appConf.url;
    ccinfo.protocol = appConf.protocol_name;
    ccinfo.ietf_version_or_minus_one = -1;
    // A redirect is never followed: the station talks only to the CSMS it is configured for, and
    // its credentials go nowhere else. The answer ends the attempt as a connection error.
    ccinfo.ssl_connection = g_tlsFlags | LCCSCF_HTTP_NO_FOLLOW_REDIRECT;
    ccinfo.retry_and_idle_policy = LinkIdlePolicy();
    destroy_flag = false;
    g_certRefusal.clear();
    g_serverAlert.clear();
    // Under way from here: the library may report a failure before it returns.
    g_attempt = Attempt{};
    g_attempt.phase = Phase::kTcp;
    g_attempt.startMs = station::MonoClock::MonoNowMs();
    ConnectWatchStart();
    lws* wsi = lws_client_connect_via_info(&ccinfo);
    if (wsi == nullptr) {
        // Refused at once (counted by the caller), or already ended as a connection error. The
        // library tells no reason of the first: a name that does not resolve, a network that
        // cannot be reached.
        if (g_attempt.phase != Phase::kNone) LOG_INFO("Connect with server error:%s", RefusedAtOnceReason().c_str());
        g_attempt = Attempt{};
    } else {
        g_requestWsi = wsi;
        if (g_attempt.phase != Phase::kNone) g_attempt.wsi = wsi;
    }
    return wsi;
}

// The name of a TLS alert (`value`: level and description, as OpenSSL reports it).
std::string AlertName(int value) {
    const std::string name = SSL_alert_desc_string_long(value);
    if (name != "unknown") return name;
    // Alerts of TLS 1.3 that OpenSSL 3.0 does not name.
    switch (value & 0xff) {
        case 109: return "missing extension";
        case 116: return "certificate required";
        case 120: return "no application protocol";
        default: return "alert " + std::to_string(value & 0xff);
    }
}

// OpenSSL's report of the TLS state of the link's connections (service thread, inside the
// library's reads): a CSMS that refuses the station (no or an unknown client certificate, no
// common protocol version) says why in a fatal alert, which the library's own error text omits.
void TlsInfo(const SSL* /*ssl*/, int where, int ret) {
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && g_attempt.phase == Phase::kTcp) {
        g_attempt.phase = Phase::kTls;
        ERR_clear_error();  // from here the thread's error queue holds this handshake's errors only
    }
    // A handshake step that failed (one that waits for the CSMS leaves no error): OpenSSL's reason
    // stands in its error queue now; the library empties the queue before it reports the failure.
    if ((where & SSL_CB_EXIT) != 0 && ret <= 0 && g_attempt.phase == Phase::kTls && g_attempt.tlsFailure.empty()) {
        const unsigned long error = ERR_peek_last_error();
        if (error != 0) {
            const char* reason = ERR_reason_error_string(error);
            g_attempt.tlsFailure = reason != nullptr ? reason : "OpenSSL error " + std::to_string(error);
            g_attempt.tlsPeerEnded = ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        }
    }
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || strcmp(SSL_alert_type_string(ret), "F") != 0) return;
    if (g_serverAlert.empty()) g_serverAlert = AlertName(ret);
}

// Fails the connection after a masked frame from the server: closed now, made again as after any
// other drop.
void FailMasked(lws* wsi) {
    if (!g_maskLogged) {
        LOG_ERR("masked frame from the server: the connection is failed (a server must not mask)");
        g_maskLogged = true;
    }
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

// The library's service step waits for its next timer, which may be many seconds away; this
// timer ends every wait after stepMs, so that the loop sees a dropped link at once.
void StepTimer(lws_sorted_usec_list_t* sul) {
    lws_context* ctx = context;
    // A masked control frame reaches no callback: it is found here.
    if (g_liveWsi != nullptr && FrameGuardMaskedSeen()) FailMasked(g_liveWsi);
    if (ctx != nullptr) lws_sul_schedule(ctx, 0, sul, StepTimer, g_timings.stepMs * LWS_US_PER_MS);
}

void StartStepTimer(lws_context* ctx) {
    memset(&g_stepTimer, 0, sizeof(g_stepTimer));
    lws_sul_schedule(ctx, 0, &g_stepTimer, StepTimer, g_timings.stepMs * LWS_US_PER_MS);
}

void DestroyContext() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    lws_sul_cancel(&g_stepTimer);
    lws_context_destroy(context);
    context = nullptr;
    g_liveWsi = nullptr;
    g_requestWsi = nullptr;
}

// Drops the connection of the latest request, if the library still holds it (an attempt ended
// at the broker's deadline, a link being closed), as destroying the context did, and keeps the
// context for the next attempt. False when the library has not let it go within a few service
// steps (g_timings.endConnectionSteps; none: the connection is left to the context's destruction).
bool EndConnection(lws_context* ctx) {
    if (g_timings.endConnectionSteps <= 0) return g_requestWsi == nullptr;
    if (g_requestWsi != nullptr) lws_set_timeout(g_requestWsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    for (int step = 0; g_requestWsi != nullptr && step < g_timings.endConnectionSteps; ++step) lws_service(ctx, 0);
    return g_requestWsi == nullptr;
}

void RxReset() {
    std::string().swap(g_rxMessage);
    g_rxSize = 0;
    g_rxSkipping = false;
}

void LinkDown() {
    destroy_flag = true;
    g_liveWsi = nullptr;
    RxReset();
    FrameGuardStop();
    // Ends the service step's wait now: the loop rebuilds the context at once.
    if (context != nullptr) lws_cancel_service(context);
    if (nowConnectStaus.load() != DISCONNECT) sendConnectStaus(DISCONNECT);
}

std::string CsmsName() { return std::string("the CSMS ") + Text(appConf.url) + ":" + std::to_string(appConf.port); }

// The stage in which a connection that the CSMS ended had ended, for the reason's text.
const char* const kDuringTls = " during the TLS handshake";
const char* const kBeforeAnswer = " before it answered the websocket upgrade request";

std::string PeerClosedReason() { return CsmsName() + " closed the connection" + kBeforeAnswer; }

// How a connection to the CSMS failed, from its errno; `during` names the stage, or is "".
std::string ErrnoReason(int error, const std::string& during) {
    switch (error) {
        case ECONNREFUSED:
            return CsmsName() + " refused the TCP connection (" + strerror(error) + ")";
        case ENETUNREACH:
        case EHOSTUNREACH:
            return CsmsName() + " is unreachable (" + strerror(error) + ")";
        case ETIMEDOUT:
            return "the connection to " + CsmsName() + " timed out" + during;
        case ECONNRESET:
            return CsmsName() + " reset the connection" + during;
        case EPIPE:
            return CsmsName() + " closed the connection" + during;
        default:
            return "the connection to " + CsmsName() + " failed" + during + ": " + strerror(error);
    }
}

// An errno that tells how a connection ended, as a failed read leaves it.
bool ConnectionErrno(int error) {
    return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT || error == ENETUNREACH ||
           error == EHOSTUNREACH || error == ECONNABORTED;
}

// What the C library told of the lookup of the CSMS name or of the TCP connection of the attempt
// under way (connect_watch.h), in words; "" when neither failed.
std::string SocketReason() {
    int sysErrno = 0;
    if (const int lookup = ConnectWatchLookupError(&sysErrno)) {
        return std::string("the CSMS host name ") + Text(appConf.url) + " did not resolve (" +
               (lookup == EAI_SYSTEM ? strerror(sysErrno) : gai_strerror(lookup)) + ")";
    }
    const int error = ConnectWatchConnectError();
    return error != 0 ? ErrnoReason(error, "") : "";
}

// Why the library refused a connection request at once (it tells no reason).
std::string RefusedAtOnceReason() {
    const std::string why = SocketReason();
    return why.empty() ? "the websocket library refused the connection request to " + CsmsName() : why;
}

// `text` as a log line may hold it: printable ASCII, at most `max` characters.
std::string Printable(const std::string& text, size_t max) {
    std::string out;
    for (char c : text.substr(0, max)) out += c >= 0x20 && c < 0x7f ? c : '?';
    if (text.size() > max) out += "...";
    return out;
}

// A 3xx answer to the upgrade request: its status and where it points, for the operator to set
// the URL right.
std::string RedirectReason(lws* wsi, unsigned int status) {
    std::string location;
    const int length = wsi != nullptr ? lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_LOCATION) : 0;
    if (length > 0) {
        std::vector<char> buf(static_cast<size_t>(length) + 1);
        if (lws_hdr_copy(wsi, buf.data(), static_cast<int>(buf.size()), WSI_TOKEN_HTTP_LOCATION) >= 0) location = buf.data();
    }
    return CsmsName() + " answered the websocket upgrade request with HTTP " + std::to_string(status) + " to " +
           (location.empty() ? std::string("no Location") : "Location " + Printable(location, 200)) +
           ": a redirect is not followed";
}

// Why the attempt under way ended in the library's connection error, whose own text (`library`)
// is often a bare word; `readErrno`: errno as the library left it (that of a failed read).
std::string ConnectionErrorReason(lws* wsi, const std::string& library, int readErrno) {
    // The library's own text of a refused certificate names no reason.
    if (!g_certRefusal.empty()) return g_certRefusal;
    if (!g_serverAlert.empty()) {
        return "TLS: the CSMS " + std::string(Text(appConf.url)) + " refused the connection with the alert \"" +
               g_serverAlert + "\" (" + library + ")";
    }
    switch (g_attempt.phase) {
        case Phase::kUpgrade: {
            // An answer other than 101: its status says why.
            const unsigned int status = wsi != nullptr ? lws_http_client_http_response(wsi) : 0;
            if (status >= 300 && status < 400) return RedirectReason(wsi, status);
            if (status > 0 && status != 101) {
                return CsmsName() + " answered the websocket upgrade request with HTTP " + std::to_string(status);
            }
            if (FrameGuardPeerClosed()) return PeerClosedReason();
            if (ConnectionErrno(readErrno)) return ErrnoReason(readErrno, kBeforeAnswer);
            return library;
        }
        case Phase::kTls: {
            // "connect SYSCALL <errno>": the socket failed under the handshake.
            int error = 0;
            if (sscanf(library.c_str(), "connect SYSCALL %d", &error) == 1) {
                return error == 0 ? CsmsName() + " closed the connection" + kDuringTls : ErrnoReason(error, kDuringTls);
            }
            if (g_attempt.tlsPeerEnded) return CsmsName() + " closed the connection" + kDuringTls;
            if (!g_attempt.tlsFailure.empty()) {
                return "TLS: the handshake with " + CsmsName() + " failed: " + g_attempt.tlsFailure;
            }
            return library;
        }
        default: {
            const std::string why = SocketReason();
            return why.empty() ? library : why;
        }
    }
}


// Why the attempt under way ends by the stage it reached; `when` says how long it went on.
std::string StageReason(const std::string& when) {
    switch (g_attempt.phase) {
        case Phase::kUpgrade:
            return CsmsName() + " did not answer the websocket upgrade request" + when;
        case Phase::kTls:
            return CsmsName() + " did not complete the TLS handshake" + when;
        default:
            return CsmsName() + " did not accept the TCP connection" + when;
    }
}

// Why an attempt ended, when the library gave no reason (it ended the connection without a
// connection error, e.g. when a write of the upgrade request failed); `lastErrno`: errno as the
// library left it.
std::string EndedReason(int lastErrno) {
    if (g_attempt.phase == Phase::kUpgrade && FrameGuardPeerClosed()) return PeerClosedReason();
    if (ConnectionErrno(lastErrno)) {
        return ErrnoReason(lastErrno, g_attempt.phase == Phase::kUpgrade ? kBeforeAnswer
                                      : g_attempt.phase == Phase::kTls   ? kDuringTls
                                                                         : "");
    }
    return StageReason(" (the connection ended after " +
                       std::to_string((station::MonoClock::MonoNowMs() - g_attempt.startMs) / 1000) + " s)");
}

// Why an attempt that is still under way at its deadline is ended.
std::string DeadlineReason() { return StageReason(" within " + std::to_string(g_timings.connectDeadlineMs / 1000) + " s"); }

// The attempt under way has ended without a link: one connection error. Nothing for an attempt
// that has ended already (the library may report one end in several callbacks).
void AttemptFailed(const std::string& why) {
    if (g_attempt.phase == Phase::kNone) return;
    g_attempt = Attempt{};
    LOG_INFO("Connect with server error:%s", why.c_str());
    g_certRefusal.clear();
    g_serverAlert.clear();
    LinkDown();
    // The 22nd error since start or since the last pause pauses reconnection once.
    if (g_errorCount > 20) {
        g_pausePending = true;
        g_errorCount = 0;
    } else {
        ++g_errorCount;
    }
}

// Ends an attempt that has outlived its deadline, whatever the library waits for.
void CheckAttemptDeadline() {
    if (g_attempt.phase == Phase::kNone) return;
    if (station::MonoClock::MonoNowMs() - g_attempt.startMs < g_timings.connectDeadlineMs) return;
    AttemptFailed(DeadlineReason());
}

// One piece of a message from the CSMS: the message goes to the OCPP client whole, once its
// last piece has come. The link never stops reading (its pongs and close frames come in the same
// stream, and the library's receive flow control can spin over TLS): a slow OCPP client is
// absorbed by the pipe's bounded queue (pipe_queue.h).
void Received(lws* wsi, const char* in, size_t len) {
    g_rxSize += len;
    if (!g_rxSkipping && g_rxSize > kMaxMessageBytes) {
        g_rxSkipping = true;
        std::string().swap(g_rxMessage);
    }
    if (!g_rxSkipping) g_rxMessage.append(in, len);
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return;
    if (g_rxSkipping) {
        LOG_ERR("message of %zu bytes from the CSMS dropped: longer than %zu bytes", g_rxSize, kMaxMessageBytes);
    } else {
        cppipe_send(g_rxMessage.data(), g_rxMessage.size());
    }
    RxReset();
}

int ws_service_callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            const int readErrno = errno;
            const char* inText = static_cast<const char*>(in);
            const std::string library = inText == nullptr ? "(null)" : len > 0 ? std::string(inText, len) : inText;
            AttemptFailed(ConnectionErrorReason(wsi, library, readErrno));
            return 0;
        }
        case LWS_CALLBACK_CLIENT_HTTP_REDIRECT:
            // Not reached while the request says not to follow; should the library follow one all
            // the same, it is refused here (the attempt ends in a connection error).
            return 1;
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
            // user: the client TLS context of a new library context.
            if (user != nullptr) SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(user), TlsInfo);
            return 0;
        case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION: {
            // user: the verification's X509_STORE_CTX; len: OpenSSL's verdict. Asked only for a
            // result that the TLS bits do not overrule (a self-signed certificate they allow).
            X509_STORE_CTX* store = static_cast<X509_STORE_CTX*>(user);
            const int error = store != nullptr ? X509_STORE_CTX_get_error(store) : X509_V_OK;
            if (len == 0 && error != X509_V_OK) {
                g_certRefusal = std::string("TLS: the certificate of the CSMS ") + Text(appConf.url) +
                                " is refused: " + X509_verify_cert_error_string(error) + " (certificate depth " +
                                std::to_string(X509_STORE_CTX_get_error_depth(store)) + ")";
            }
            return 0;  // the verdict stays OpenSSL's
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            LOG_INFO("Connect with server success.");
            g_attempt = Attempt{};
            g_liveWsi = wsi;
            RxReset();
            lws_callback_on_writable(wsi);
            if (nowConnectStaus.load() != CONNECTED) sendConnectStaus(CONNECTED);
            return 0;
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLIENT_CLOSED:
            if (g_attempt.phase != Phase::kNone && g_liveWsi == nullptr) {
                AttemptFailed(EndedReason(errno));
                return -1;
            }
            LOG_INFO("LWS_CALLBACK_CLOSED");
            LinkDown();
            return -1;
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
            // The library ends an attempt this way, without a connection error, e.g. when the CSMS
            // never answers the upgrade request or closes the connection before it does.
            if (wsi == g_attempt.wsi || g_attempt.wsi == nullptr) AttemptFailed(EndedReason(errno));
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            LOG_INFO("LWS_CALLBACK_CLIENT_RECEIVE");
            if (FrameGuardMaskedSeen()) {
                FailMasked(wsi);
                return -1;  // nothing of it goes to the OCPP client
            }
            // Data from the CSMS shows the link alive as a pong does: a link busy with the CSMS's
            // messages is never dropped because a pong comes late behind them.
            lws_validity_confirmed(wsi);
            Received(wsi, static_cast<const char*>(in), len);
            return 0;
        case LWS_CALLBACK_CLIENT_WRITEABLE: {
            bool more = false;
            OutBuf* out = pop(&more);
            if (out == nullptr) return 0;
            LOG_INFO("LWS_CALLBACK_CLIENT_WRITEABLE");
            if (out->len > 0) {
                const int n = lws_write(wsi, out->outbuf + LWS_PRE, static_cast<size_t>(out->len), LWS_WRITE_TEXT);
                if (n < out->len) LOG_ERR("websocket write of %d bytes failed (%d)", out->len, n);
            }
            free(out->outbuf);
            free(out);
            // One message per writable callback; ask for the next while others wait.
            if (more) lws_callback_on_writable(wsi);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
            // The server's answer comes after this request: its bytes are followed from here.
            FrameGuardWatch(lws_get_socket_fd(wsi), lws_get_ssl(wsi));
            if (g_attempt.phase != Phase::kNone) g_attempt.phase = Phase::kUpgrade;
            g_maskLogged = false;
            if (g_authorization.empty()) return 0;
            unsigned char** p = static_cast<unsigned char**>(in);
            unsigned char* end = *p + len;
            if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                             reinterpret_cast<const unsigned char*>(g_authorization.c_str()),
                                             static_cast<int>(g_authorization.size()), p, end) != 0) {
                LOG_DBG("add http header error");
                return -1;
            }
            return 0;
        }
        case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
            // Another thread queued a message: ask for a writable callback on the live link only.
            if (g_liveWsi != nullptr && !QueueEmpty()) lws_callback_on_writable(g_liveWsi);
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            if (wsi != nullptr && wsi == g_requestWsi) g_requestWsi = nullptr;
            if (wsi != nullptr && wsi == g_attempt.wsi) {
                AttemptFailed(EndedReason(errno));
            } else if (wsi != nullptr && wsi == g_liveWsi) {
                // The link's connection is gone without a close callback: down all the same.
                LOG_INFO("LWS_CALLBACK_CLOSED");
                LinkDown();
            }
            return 0;
        default:
            return 0;
    }
}

void FirstResult(int result) {
    std::lock_guard<std::mutex> lock(g_firstMutex);
    g_firstResult = result;
    g_firstCv.notify_all();
}

// Service thread: the first connection, then serve and reconnect for ever.
void websocket_recv() {
    lws_context* ctx = CreateContextRetrying();
    StartStepTimer(ctx);
    LOG_DBG("url:%s prot:%d ocppath:%s protocol.name:%s", Text(appConf.url), appConf.port, Text(appConf.path),
            Text(appConf.protocol_name));
    lws* wsi = nullptr;
    for (int attempt = 1; attempt <= g_timings.firstConnectAttempts; ++attempt) {
        wsi = Connect(ctx);
        if (wsi != nullptr) break;
        LOG_DBG("connection request %d of %d refused", attempt, g_timings.firstConnectAttempts);
        if (attempt < g_timings.firstConnectAttempts) SleepMs(g_timings.reconnectMs);
    }
    if (wsi == nullptr) {
        LOG_ERR("no connection request accepted after %d attempts", g_timings.firstConnectAttempts);
        DestroyContext();
        FirstResult(-1);
        return;
    }
    g_haveHandle = true;
    FirstResult(1);
    for (;;) {
        // Each step ends within stepMs (StepTimer): an attempt past its deadline is ended here.
        while (!destroy_flag) {
            lws_service(ctx, 0);
            CheckAttemptDeadline();
        }
        const bool ended = EndConnection(ctx);
        if (!ended) LOG_DBG("the library still holds the ended connection: the websocket context is made anew");
        const bool rebuild = !ended || ContextFilesChanged();
        if (rebuild) DestroyContext();
        if (g_pausePending) {
            LOG_DBG("22 connection errors: pausing reconnection for %lld ms",
                    static_cast<long long>(g_timings.errorPauseMs));
            SleepMs(g_timings.errorPauseMs);
            g_pausePending = false;
        }
        if (rebuild) {
            ctx = CreateContextRetrying();
            StartStepTimer(ctx);
        }
        do {
            SleepMs(g_timings.reconnectMs);
        } while (Connect(ctx) == nullptr);
    }
}

}  // namespace

const lws_retry_bo_t* LinkIdlePolicy() {
    // A ping after ws_ping_pong_interval seconds of silence; a link silent for twice that plus
    // 10 s (no pong either) is dropped and reconnected. 0: neither. The library's own default
    // (a ping after 300 s, a drop 10 s later) never applies: with a hang-up time of 0 it starts
    // no validity timer on the connection at all.
    static lws_retry_bo_t idle;
    memset(&idle, 0, sizeof(idle));
    if (appConf.ws_ping_pong_interval > 0) {
        idle.secs_since_valid_ping = static_cast<uint16_t>(appConf.ws_ping_pong_interval);
        idle.secs_since_valid_hangup = static_cast<uint16_t>(appConf.ws_ping_pong_interval * 2 +
                                                             g_timings.pingHangupSlackMs / 1000);
    }
    return &idle;
}

void LinkContextSettings(lws_context_creation_info* info) {
    static std::string caPath, certPath, keyPath;
    caPath = StationPath(CA_FILE_PATH);
    certPath = StationPath(CLIENT_CERT_PATH);
    keyPath = StationPath(CLIENT_KEY_PATH);
    memset(info, 0, sizeof(*info));
    info->port = CONTEXT_PORT_NO_LISTEN;
    info->protocols = protocols;
    info->gid = -1;
    info->uid = -1;
    info->options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    if (FileExists(caPath)) info->client_ssl_ca_filepath = caPath.c_str();
    if (FileExists(certPath)) info->client_ssl_cert_filepath = certPath.c_str();
    if (FileExists(keyPath)) info->client_ssl_private_key_filepath = keyPath.c_str();
    info->retry_and_idle_policy = LinkIdlePolicy();
    // The library's own time-outs of each stage of an attempt (TCP connection, TLS handshake, the
    // answer to the upgrade request) lie beyond the broker's deadline, which alone ends an attempt
    // that waits: a slow CSMS or a slow cellular link is reached if it answers within the deadline.
    const unsigned int stageSecs = static_cast<unsigned int>(g_timings.connectDeadlineMs / 1000) + kStageTimeoutSlackSecs;
    info->timeout_secs = stageSecs;
    info->connect_timeout_secs = stageSecs;
}

std::string BuildWsPath(const char* path, const char* pathsep, const char* cpid) {
    std::string out = path != nullptr ? path : "";
    out += pathsep != nullptr ? pathsep : "/";
    out += cpid != nullptr ? cpid : "";
    return out;
}

std::string HostHeader(const char* url, int port, int tlsFlags) {
    std::string host = url != nullptr ? url : "";
    // An IPv6 address stands in brackets (RFC 3986), also without a port.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const int schemePort = (tlsFlags & LCCSCF_USE_SSL) ? 443 : 80;
    if (port != schemePort) host += ":" + std::to_string(port);
    return host;
}

int TlsFlags(int sslOn, int acceptSelfSign) {
    if (sslOn == 0) return 0;
    int flags = sslOn & (LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK);
    if (acceptSelfSign == 0) flags &= ~LCCSCF_ALLOW_SELFSIGNED;
    // Expired or not yet valid certificates are never allowed (no LCCSCF_ALLOW_EXPIRED).
    return flags;
}

std::string BasicAuthorization(const char* cpid, const char* password) {
    if (!Set(password) || cpid == nullptr) return "";
    const std::string credentials = std::string(cpid) + ":" + password;
    std::vector<char> b64(credentials.size() * 2 + 8);
    base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()),
                  b64.data(), static_cast<int>(b64.size()));
    del_chr(b64.data(), '\n');
    return std::string("Basic ") + b64.data();
}

std::string ConnectStatusMessage(int status) {
    return std::string("[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":") +
           (status == CONNECTED ? "1" : "0") + "}]";
}

void sendConnectStaus(int newStatus) {
    if (newStatus != DISCONNECT && newStatus != CONNECTED) return;
    nowConnectStaus = newStatus;
    const std::string text = ConnectStatusMessage(newStatus);
    cppipe_send_status(text.data(), text.size());
}

int websocket_send(const char* str, size_t len) {
    if (str == nullptr || !g_haveHandle.load()) return -1;
    const size_t n = strnlen(str, len);
    if (nowConnectStaus.load() == DISCONNECT) {
        LOG_WARN("message refused while disconnected from the CSMS (%zu bytes): %s", n, LogText(str, n).c_str());
        return -1;
    }
    push(str, static_cast<int>(n));
    std::lock_guard<std::mutex> lock(g_contextMutex);
    if (context != nullptr) lws_cancel_service(context);
    return 0;
}

int websocket_init() {
    // Settings that would not fit are refused, never cut.
    if (appConf.url != nullptr && strlen(appConf.url) > kMaxUrl) {
        LOG_ERR("url is too long (%zu characters, at most %zu)", strlen(appConf.url), kMaxUrl);
        return -1;
    }
    g_wsPath = BuildWsPath(appConf.path, appConf.pathsep, appConf.cpid);
    if (g_wsPath.size() > kMaxWsPath) {
        LOG_ERR("websocket path is too long (%zu characters, at most %zu)", g_wsPath.size(), kMaxWsPath);
        return -1;
    }
    if (Set(appConf.password) && strlen(appConf.cpid) + 1 + strlen(appConf.password) > kMaxCredentials) {
        LOG_ERR("cpid and password are too long for Basic authorization (at most %zu characters)", kMaxCredentials);
        return -1;
    }
    g_cpWsList = Init_LinkList();
    memset(protocols, 0, sizeof(protocols));
    protocols[0].name = appConf.protocol_name;
    protocols[0].callback = ws_service_callback;
    protocols[0].per_session_data_size = 4;
    LOG_DBG("ws_path:%s", g_wsPath.c_str());
    g_hostHeader = HostHeader(appConf.url, appConf.port, TlsFlags(appConf.ssl_on, appConf.accept_self_sign));
    g_authorization = BasicAuthorization(appConf.cpid, appConf.password);
    g_tlsFlags = TlsFlags(appConf.ssl_on, appConf.accept_self_sign);

    LOG_INFO("%s", (g_tlsFlags & LCCSCF_USE_SSL) ? "Using SSL" : "SSL disabled");
    LOG_INFO("%s", (appConf.ssl_on & kSslAllowSelfSigned)
                       ? "Selfsigned certs allowed"
                       : "Cert must validate correctly (add 2 to ssl_on and set accept_self_sign = 1 to allow selfsigned)");
    LOG_INFO("%s", (appConf.ssl_on & kSslSkipHostCheck) ? "Skipping peer cert hostname check"
                                                       : "Requiring peer cert hostname matches");
    if (!g_authorization.empty() && !(g_tlsFlags & LCCSCF_USE_SSL)) {
        // Security profile 1 of OCPP: kept for CSMSs that ask for it, but the password travels in the clear.
        LOG_WARN("Basic authorization over an unencrypted connection: the password is readable on the network");
    }

    std::thread(websocket_recv).detach();
    std::unique_lock<std::mutex> lock(g_firstMutex);
    g_firstCv.wait(lock, [] { return g_firstResult != 0; });
    return g_firstResult > 0 ? 0 : -1;
}

void websocket_unInit() {
    std::lock_guard<std::mutex> lock(g_sendbuf_mutex);
    if (g_cpWsList == nullptr) return;
    while (OutBuf* out = static_cast<OutBuf*>(RemoveByPos_LinkList(g_cpWsList, 0))) {
        free(out->outbuf);
        free(out);
    }
    Destroy_LinkList(g_cpWsList);
    g_cpWsList = nullptr;
}
