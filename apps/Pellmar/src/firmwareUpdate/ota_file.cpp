// The version file's line and the firmware images.
#include "ota_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libzq.h"
#include "station_path.h"

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads len bytes at offset (fewer at the end of the file); the count, -1 on error.
ssize_t ReadAt(int fd, uint8_t* buf, size_t len, off_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

int OTA_ParseVersionLine(const char* line, FILEINFO_STRUC* entries) {
  for (int i = 0; i < OTA_MAX_ENTRIES; ++i) entries[i] = FILEINFO_STRUC{};
  int k = 0;
  for (int i = 0;; ) {
    if (i >= OTA_LINE_SCAN) return -1;
    const char c = line[i];
    if (c == '\0' || c == '\n' || c == '\r') return 0;
    if (c >= 'a' && c <= 'z' && IsDigit(line[i + 1]) && IsDigit(line[i + 2]) && IsDigit(line[i + 3])) {
      if (k == OTA_MAX_ENTRIES - 1) return -1;  // a twelfth entry
      entries[k].filemark = c;
      entries[k].ver = (line[i + 1] - '0') * 100 + (line[i + 2] - '0') * 10 + (line[i + 3] - '0');
      ++k;
      i += 4;
      continue;
    }
    ++i;
  }
}

std::string OTA_ImagePath(char mark) {
  const std::string tmp = StationPath(kOtaImageDir);
  const std::string dir = IsDir(tmp) ? tmp : StationPath(kOtaImageDirMedia);
  return dir + mark + ".bin";
}

int OTA_OpenImage(char mark, long* size) {
  *size = 0;
  const std::string path = OTA_ImagePath(mark);
  // The image becomes the power board's firmware: only a plain file that root owns and nobody
  // else may change is served, and a link is not followed to somewhere else.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log_send("##########__UPDATE_##########: image %c.bin refused (not a root-owned file only root may write)", mark);
    close(fd);
    return -1;
  }
  // Larger than the exchange can count would be served cut short, and on the 32-bit board its
  // size would not even fit a long (4 GiB + 1000 bytes would read as 1000).
  if (st.st_size > kOtaImageMaxBytes) {
    log_send("##########__UPDATE_##########: image %c.bin refused (%lld bytes, more than the %lld an update can carry)",
             mark, static_cast<long long>(st.st_size), kOtaImageMaxBytes);
    close(fd);
    return -1;
  }
  *size = static_cast<long>(st.st_size);
  return fd;
}

uint16_t OTA_BlockNum(long filesize) {
  if (filesize <= 0) return 0;
  const long n = (filesize - 1) / OTA_PACKET_SIZE + 1;
  return n > 0xFFFF ? 0 : static_cast<uint16_t>(n);  // more packets than the protocol counts
}

int OTA_GetFirmwareByOffset(char mark, long offset, uint8_t* buf, int length) {
  std::memset(buf, 0, static_cast<size_t>(length));
  if (offset < 0) return -1;
  long size = 0;
  const int fd = OTA_OpenImage(mark, &size);
  if (fd < 0) return -1;
  const ssize_t n = ReadAt(fd, buf, static_cast<size_t>(length), static_cast<off_t>(offset));
  close(fd);
  if (n < 0) {
    std::memset(buf, 0, static_cast<size_t>(length));
    return -1;
  }
  return 0;
}

bool OTA_Checksum(char mark, uint16_t blocknum, uint32_t* sum) {
  *sum = 0;
  long size = 0;
  const int fd = OTA_OpenImage(mark, &size);
  if (fd < 0) return false;
  uint8_t packet[OTA_PACKET_SIZE];
  bool ok = true;
  for (uint32_t p = 0; p < blocknum; ++p) {
    std::memset(packet, 0, sizeof(packet));
    if (ReadAt(fd, packet, sizeof(packet), static_cast<off_t>(p) * OTA_PACKET_SIZE) < 0) {
      ok = false;
      break;
    }
    for (int i = 0; i < OTA_PACKET_SIZE; i += 4) {
      *sum += static_cast<uint32_t>(packet[i]) | static_cast<uint32_t>(packet[i + 1]) << 8 |
              static_cast<uint32_t>(packet[i + 2]) << 16 | static_cast<uint32_t>(packet[i + 3]) << 24;
    }
  }
  close(fd);
  return ok;
}
