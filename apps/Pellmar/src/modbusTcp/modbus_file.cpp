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

std::mutex& ModbusFileLock() {
  static std::mutex lock;
  return lock;
}

namespace {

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

namespace {

// Writes len bytes; false on an error or a short write.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ModbusParaParse(const char* text, MODBUS_FILE_PARA* out, std::string* why) {
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr || !cJSON_IsObject(root)) {
    cJSON_Delete(root);
    *why = "not a JSON object";
    return -1;
  }
  MODBUS_FILE_PARA p{};
  double port = 0, enable = 0, yld = 0, hwb = 0;
  const char* bad = nullptr;
  if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "port"), 1, 65535, &port)) bad = "port";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "enable"), 0, 2, &enable)) bad = "enable";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "yld_safeCurrent"), 0, kMbSafeCurrentMax, &yld)) bad = "yld_safeCurrent";
  else if (!NumberIn(cJSON_GetObjectItemCaseSensitive(root, "hwb_safeCurrent"), 0, kMbSafeCurrentMax, &hwb)) bad = "hwb_safeCurrent";
  else if (enable != std::floor(enable)) bad = "enable";
  if (bad == nullptr) {
    const cJSON* address = cJSON_GetObjectItemCaseSensitive(root, "listen_address");
    if (address != nullptr) {
      in_addr a{};
      if (!cJSON_IsString(address) || inet_pton(AF_INET, address->valuestring, &a) != 1) {
        bad = "listen_address";
      } else {
        p.address = a.s_addr;
      }
    }
  }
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
  // A temporary file beside the target, flushed and renamed over it: the file is always the old
  // or the new settings, whole.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    printf("Open file fail！\n");
    cJSON_free(out);
    return -1;
  }
  const bool ok = WriteAll(fd, out, strlen(out)) && fsync(fd) == 0;
  cJSON_free(out);
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    printf("写入文件失败！\n");
    unlink(tmp.c_str());
    return -1;
  }
  const int dir = open(path.substr(0, path.find_last_of('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

