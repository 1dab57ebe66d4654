// The OCPP link record and its lock.
#include "ocpp_link.h"

#include <random>

namespace {
OCPP_PRIV_STRUCT g_ocpp{};
}  // namespace

OCPP_PRIV_STRUCT* OcppLink() { return &g_ocpp; }

std::recursive_mutex& OcppLinkLock() {
  static std::recursive_mutex lock;
  return lock;
}

uint16_t OcppRandomMsgId() {
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<uint16_t>(gen());
}
