// Why the websocket library's lookup of the CSMS name or its TCP connection failed. The library
// (4.1) says it in a bare word ("Unable to connect") or not at all (a name that does not resolve,
// or a connect that fails at once, only makes its connection request return null), so the broker
// follows these calls itself: getaddrinfo, connect and the library's read of a pending connection's
// error (getsockopt SO_ERROR) are passed through here unchanged, and their failures are kept for
// the calling thread while it watches (the service thread, during a connection request).
#pragma once

// Watches the calls of this thread from now on and forgets the failures kept so far.
void ConnectWatchStart();

// getaddrinfo's error (EAI_*) of the last lookup since ConnectWatchStart, or 0 when it found the
// name or none failed; with EAI_SYSTEM, `sysErrno` (may be null) is set to its errno.
int ConnectWatchLookupError(int* sysErrno);

// errno of the last TCP connection that failed since ConnectWatchStart (at once, or later as read
// by the library), or 0.
int ConnectWatchConnectError();
