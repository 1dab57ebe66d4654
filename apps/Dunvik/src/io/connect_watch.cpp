#include "io/connect_watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// Only the watching thread records, and only it reads what was recorded: no lock.
thread_local bool t_watching = false;
thread_local int t_lookupError = 0;
thread_local int t_lookupErrno = 0;
thread_local int t_connectError = 0;

}  // namespace

void ConnectWatchStart() {
    t_watching = true;
    t_lookupError = 0;
    t_lookupErrno = 0;
    t_connectError = 0;
}

int ConnectWatchLookupError(int* sysErrno) {
    if (sysErrno != nullptr) *sysErrno = t_lookupErrno;
    return t_lookupError;
}

int ConnectWatchConnectError() { return t_connectError; }

// The library's calls pass through these (the program's own definitions come first for the
// library); each hands the call on unchanged to the C library and keeps its errno as it was.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const int r = next(node, service, hints, res);
    if (t_watching) {
        t_lookupError = r;
        t_lookupErrno = r == EAI_SYSTEM ? errno : 0;
    }
    return r;
}

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    const int r = next(fd, addr, len);
    if (r != 0 && t_watching) {
        const int e = errno;
        if (e != EINPROGRESS && e != EALREADY && e != EAGAIN && e != EINTR && e != EISCONN) t_connectError = e;
    }
    return r;
}

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    using Get = int (*)(int, int, int, void*, socklen_t*);
    static const Get next = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "getsockopt"));
    const int r = next(fd, level, name, value, len);
    // The library learns how a pending connection ended from SO_ERROR, which this read clears.
    if (r == 0 && t_watching && level == SOL_SOCKET && name == SO_ERROR && value != nullptr && len != nullptr &&
        *len >= sizeof(int)) {
        const int e = *static_cast<const int*>(value);
        if (e != 0) t_connectError = e;
    }
    return r;
}
