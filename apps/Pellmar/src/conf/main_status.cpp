/*
 * Holds a word of event bits and a separate flag as atomics, so threads can change and read them
 * without a lock. Reading a bit does not clear it; whoever handles the event must do so.
 */
#include "main_status.h"

#include <atomic>

namespace {

// The module's state, reached only through the functions of this file.
struct MainStatusPriv {
  std::atomic<int> mainStatus{0};
  std::atomic<int> cpinfoStatus{1};
};

MainStatusPriv g_status;

}  // namespace

int SetMainStatusPending(int ctrl, unsigned type) {
  // Bit 31, the sign bit of the int, is refused with all higher ones.
  if (ctrl > 1 || ctrl < 0 || type >= 31) return -1;
  if (ctrl == 1) {
    g_status.mainStatus.fetch_or(1 << type);
  } else {
    g_status.mainStatus.fetch_and(~(1 << type));
  }
  return 0;
}

int GetMainStatusPending(unsigned type) {
  if (type >= 31) return 0;
  return (g_status.mainStatus.load() >> type) & 1;
}

int GetCpinfoStatus() { return g_status.cpinfoStatus.load(); }

void SetCpinfoStatus(int status) { g_status.cpinfoStatus.store(status); }
