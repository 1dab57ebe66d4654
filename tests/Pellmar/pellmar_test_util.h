// Helpers of the Pellmar tests: a station root in a temporary directory with the sample
// configuration as the default copy, frames built with the frame codec, and busctl's byte output.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "evse_frame.h"
#include "test_util.h"

namespace pellmar_test {

using Bytes = std::vector<uint8_t>;

inline void MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

// A station root: ubi/local/apps/pellmar/userCnf.json (the sample of config/) and, unless
// told otherwise, ubi/conf/pellmar/userCnf.json with the same text.
struct StationTree {
  common_test::TempDir dir;
  std::string Root() const { return dir.Path(); }
  std::string UserFile() const { return dir.Path() + "/ubi/conf/pellmar/userCnf.json"; }
  std::string DefaultFile() const { return dir.Path() + "/ubi/local/apps/pellmar/userCnf.json"; }
  static std::string SampleText() {
    const char* src = std::getenv("STATION_SOURCE_DIR");
    return common_test::ReadFile(std::string(src != nullptr ? src : ".") + "/config/userCnf.json");
  }
  void Prepare(bool withUserFile = true) {
    MakeDirs(dir.Path() + "/ubi/local/apps/pellmar");
    MakeDirs(dir.Path() + "/dev");
    common_test::WriteFile(DefaultFile(), SampleText());
    if (withUserFile) {
      MakeDirs(dir.Path() + "/ubi/conf/pellmar");
      common_test::WriteFile(UserFile(), SampleText());
    }
  }
};

inline Bytes Frame(uint16_t cmd, uint16_t msgId, const Bytes& data) {
  Bytes out(data.size() + 11);
  const int n = EvseFrameEncode(cmd, msgId, data.data(), static_cast<int>(data.size()), out.data(),
                                static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
    s += ' ';
  }
  return s;
}

// The bytes of busctl's answer line "ay N b1 b2 ...".
inline bool ParseBusctlBytes(const std::string& out, Bytes* bytes) {
  const size_t at = out.find("ay ");
  if (at == std::string::npos) return false;
  std::istringstream in(out.substr(at + 3));
  size_t n = 0;
  if (!(in >> n)) return false;
  bytes->clear();
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (!(in >> v)) return false;
    bytes->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace pellmar_test
