// A seam of the D-Bus part for the layer's own tests; no program calls it.
#pragma once

namespace zq {

// Runs hook on the loop thread whenever libdbus calls the layer's wake-up function while the loop
// reads the connection (inside dbus_watch_handle). libdbus does so for each message it has just
// queued from the socket, holding the connection's lock and its I/O path: a message that the hook
// sends is queued while the I/O path is taken, as a worker's is when it sends in the instant the
// loop takes the path. nullptr removes the hook. The hook runs under libdbus's connection lock:
// a call sent through the layer from there takes the layer's lock of calls after it, against the
// file's lock order, which is only safe while no other thread sends.
void SetReadHookForTest(void (*hook)());

}  // namespace zq
