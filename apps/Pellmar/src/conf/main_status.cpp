#include "main_status.h"

std::atomic<int> MainStatus{0};
std::atomic<int> CpinfoStatus{1};

int SetMainStatusPending(int ctrl, unsigned type) {
  if (ctrl > 1 || ctrl < 0 || type >= 31) return -1;
  if (ctrl == 1) {
    MainStatus.fetch_or(1 << type);
  } else {
    MainStatus.fetch_and(~(1 << type));
  }
  return 0;
}

int GetMainStatusPending(unsigned type) {
  if (type >= 31) return 0;
  return (MainStatus.load() >> type) & 1;
}
