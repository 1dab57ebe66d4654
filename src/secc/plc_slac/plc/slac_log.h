// Log helpers of the SLAC message layer (private to src/secc/plc_slac/plc).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "debug_log.h"
#include "homeplug.h"

// Every line of the SLAC subsystem is logged under the source name "plc_slac", so one -DF
// option traces the whole subsystem.
#define PLC_LOG(level, ...) DebugOut("plc_slac", __func__, __LINE__, (level), __VA_ARGS__)

namespace plc {
namespace detail {

// Kernel thread id of the caller, for the "(%d)" of the receive lines.
inline int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Hex text of up to 17 bytes (the longest field logged) on the caller's stack.
struct Hex {
    char text[HexTextSize(32)];
    Hex(const void* bytes, size_t n) { hexstring(text, sizeof text, bytes, n); }
    const char* c_str() const { return text; }
};

}  // namespace detail
}  // namespace plc
