// modbus.json: parsing with its checks, and the rewrite through a temporary file (see modbus.h).
// Kept apart from the service so that small tools can save the file without the service.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "modbus.h"
#include "station_path.h"
#include "whole_file.h"

// The mutex is built on the first call, so it is ready even for a caller that runs during static
// start-up. It is not recursive: HWB_SetModbusFile takes it itself, so a caller that already holds
// it would deadlock there.
std::mutex& ModbusFileLock() {
  static std::mutex lock;
  return lock;
}

namespace {

// The upper test is against high + 1 because the callers cut the fraction off later: with high
// 65535, 65535.9 passes and ends as 65535, while 65536 is refused. The lower bound is strict, so a
// port of 0.9 fails.
bool NumberIn(const cJSON* item, double low, double high, double* out) {
  if (!cJSON_IsNumber(item)) return false;
  const double v = item->valuedouble;
  if (!std::isfinite(v) || v < low || v >= high + 1) return false;
  *out = v;
  return true;
}

}  // namespace

std::string ModbusReadText(const std::string& path, bool* opened) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *opened = fd >= 0;
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  // A read interrupted by a signal is repeated; end of file, reported as 0, ends the loop.
  while ((n = read(fd, buf, sizeof(buf))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

int ModbusParaParse(const char* text, MODBUS_FILE_PARA* out, std::string* why) {
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr || !cJSON_IsObject(root)) {
    // cJSON_Delete accepts null, so text that is not JSON and JSON that is not an object share
    // this branch.
    cJSON_Delete(root);
    *why = "not a JSON object";
    return -1;
  }
  MODBUS_FILE_PARA p{};
  double port = 0, enable = 0, yld = 0, hwb = 0;
  const char* bad = nullptr;
  // The chain stops at the first key that fails, and that is the one named in *why. The extra
  // floor test on "enable" is needed because NumberIn lets 2.5 pass.
  if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "port"), 1, 65535, &port)) bad = "port";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "enable"), 0, 2, &enable)) bad = "enable";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "yld_safeCurrent"), 0, kMbSafeCurrentMax, &yld)) bad = "yld_safeCurrent";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "hwb_safeCurrent"), 0, kMbSafeCurrentMax, &hwb)) bad = "hwb_safeCurrent";
  else if (enable != std::floor(enable)) bad = "enable";
  if (bad == nullptr) {
    const cJSON* address = cJSON_GetObjectItemCaseSensitive(root, "listen_address");
    if (address != nullptr) {
      in_addr a{};
      // An absent key leaves 0, all addresses, but a JSON null is present and not a string, so it
      // is refused. inet_pton already delivers network order, so the value is stored without a
      // swap.
      if (!cJSON_IsString(address) || inet_pton(AF_INET, address->valuestring, &a) != 1) {
        bad = "listen_address";
      } else {
        p.address = a.s_addr;
      }
    }
  }
  // The tree can go now: the numbers and the address are copied, and bad points to a literal, not
  // into the tree.
  cJSON_Delete(root);
  if (bad != nullptr) {
    *why = std::string("\"") + bad + "\" missing or out of range";
    return -1;
  }
  p.port = static_cast<unsigned>(port);
  p.enable = static_cast<int>(enable);
  p.yld_safeCurrent = static_cast<unsigned>(yld);
  p.hwb_safeCurrent = static_cast<unsigned>(hwb);
  *out = p;
  return 0;
}

int HWB_SetModbusFile(unsigned safeCurrent, int hwbEnable, int select) {
  // Held from the read to the rename, so that two concurrent rewrites cannot lose each other's
  // change.
  std::lock_guard<std::mutex> lock(ModbusFileLock());
  const std::string path = StationPath(kModbusFile);
  bool opened = false;
  const std::string text = ModbusReadText(path, &opened);
  if (!opened) return -1;
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr || !cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return -1;
  }
  // Replacing in place leaves the other keys as they are; a missing key is appended.
  auto put = [root](const char* key, double value) {
    if (cJSON_GetObjectItemCaseSensitive(root, key) != nullptr) {
      cJSON_ReplaceItemInObjectCaseSensitive(root, key, cJSON_CreateNumber(value));
    } else {
      cJSON_AddNumberToObject(root, key, value);
    }
  };
  if (select != HWB_ENABLE_MODE) put("hwb_safeCurrent", safeCurrent);
  if (select != HWB_SAFE_CURRENT_MODE) put("enable", hwbEnable);
  char* out = cJSON_Print(root);
  cJSON_Delete(root);
  if (out == nullptr) return -1;
  // A temporary file of a fresh name beside the target, flushed and renamed over it: the file is
  // always the old or the new settings, whole, and no name planted beside it is opened.
  WriteFileFailure failed = WriteFileFailure::kNone;
  const int rc = WriteFileAtomic(path, out, strlen(out), 0644, &failed);
  cJSON_free(out);
  if (rc != 0) {
    fputs(failed == WriteFileFailure::kCreate ? "Open file fail！\n" : "写入文件失败！\n", stdout);
    return -1;
  }
  return 0;
}

