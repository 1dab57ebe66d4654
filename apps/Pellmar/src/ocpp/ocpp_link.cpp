// The OCPP link record and its lock.
#include "ocpp_link.h"

namespace {
OCPP_PRIV_STRUCT g_ocpp{};
}  // namespace

OCPP_PRIV_STRUCT* OcppLink() { return &g_ocpp; }

std::recursive_mutex& OcppLinkLock() {
  static std::recursive_mutex lock;
  return lock;
}
