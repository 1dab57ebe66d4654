// The OCPP link record and its lock.
#include "ocpp_link.h"

#include <cstring>
#include <random>

namespace {

OCPP_PRIV_STRUCT g_ocpp{};

// The per-gun state of gun g (1..8), or null.
OCPP_GUN_INFO* GunInfo(int g) {
  // Gun numbers start at 1 and the array at 0, so gun 8 is gunInfo[7]. The null result lets the
  // callers drop a number outside that range.
  if (g < 1 || g > OCPP_GUN_MAX_NUM) return nullptr;
  return &g_ocpp.gunInfo[g - 1];
}

class LinkSink : public PwrComOcppSink {
 public:
  bool BoardBoot(const uint8_t* d, bool identity) override {
    OcppLinkGuard guard;
    if (identity) {
      // Each offset is the sum of the widths before it, as 25 + 20 = 45 for CPserialNo, so `d`
      // must hold 230 bytes. A value that fills its field leaves no room for a terminating zero.
      std::memcpy(g_ocpp.CBSerialNo, d + 0, 25);
      std::memcpy(g_ocpp.CPModel, d + 25, 20);
      std::memcpy(g_ocpp.CPserialNo, d + 45, 25);
      std::memcpy(g_ocpp.CPVendor, d + 70, 20);
      std::memcpy(g_ocpp.firmwareVer, d + 90, 50);
      std::memcpy(g_ocpp.iccid, d + 140, 20);
      std::memcpy(g_ocpp.imsi, d + 160, 20);
      std::memcpy(g_ocpp.meterSerialNo, d + 180, 25);
      std::memcpy(g_ocpp.meterType, d + 205, 25);
      g_ocpp.cbSerialKnown = 1;
    }
    return g_ocpp.ocppOnline == 1;
  }
  void GunHeartbeat(int g, int chargingStatus) override {
    OcppLinkGuard guard;
    if (OCPP_GUN_INFO* gun = GunInfo(g)) {
      gun->heartSave = 1;
      gun->chargingStatus = chargingStatus;
    }
  }
  void GunMeter(int g, uint32_t value) override {
    OcppLinkGuard guard;
    if (OCPP_GUN_INFO* gun = GunInfo(g)) gun->metervalue = value;
  }
  void ChooseGun(int g) override {
    OcppLinkGuard guard;
    g_ocpp.gunChoose = g;
  }
};

}  // namespace

PwrComOcppSink* OcppPwrComSink() {
  static LinkSink sink;
  return &sink;
}

OCPP_PRIV_STRUCT* OcppLink() { return &g_ocpp; }

// Recursive, so a thread that already holds a guard can call code that takes another.
std::recursive_mutex& OcppLinkLock() {
  static std::recursive_mutex lock;
  return lock;
}

uint16_t OcppRandomMsgId() {
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  // The generator changes its state on each draw and needs this lock; the cast keeps 16 bits, so
  // ids can repeat.
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<uint16_t>(gen());
}
