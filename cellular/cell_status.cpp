// The status file; see cell_status.h.
#include "cell_status.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "station_path.h"

namespace cellular {

namespace {

constexpr const char* kStatusFile = "/run/network/ndis_status";

struct StatusWriter {
    std::mutex lock;
    CellStatus last;
    bool ended = false;
};

// Never destroyed: the stop thread may still write while the process ends.
StatusWriter& Writer() {
    static StatusWriter* writer = new StatusWriter;
    return *writer;
}

// Modem texts may hold anything the line brought: the file holds printable ASCII only, one line
// per key, every other byte shown as '?'.
std::string Printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return shown;
}

void WriteFile(const CellStatus& s) {
    const std::string path = StationPath(kStatusFile);
    // Written beside the file and renamed over it, so a reader never sees half a status.
    const std::string temp = path + ".tmp";
    FILE* file = std::fopen(temp.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "Open file %s error!\n", path.c_str());
        return;
    }
    const int up = s.upSeconds;
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char nowText[64];
    asctime_r(&local, nowText);
    std::fprintf(file, "IMSI=%s\n", Printable(s.imsi).c_str());
    std::fprintf(file, "ICCID=%s\n", Printable(s.iccid).c_str());
    std::fprintf(file, "AutoConnect=%s\n", s.autoConnect ? "TRUE" : "FALSE");
    std::fprintf(file, "Online=%s\n", s.online ? "TRUE" : "FALSE");
    std::fprintf(file, "Carrier=%s\n", Printable(s.carrier).c_str());
    std::fprintf(file, "APN=%s\n", Printable(s.apn).c_str());
    std::fprintf(file, "CSQ=%d\n", s.csq);
    std::fprintf(file, "CGREG=%d\n", s.cgreg);
    std::fprintf(file, "CEREG=%d\n", s.cereg);
    std::fprintf(file, "Uptime=%02d:%02d:%02d\n", up / 3600, up / 60 % 60, up % 60);
    std::fprintf(file, "RetryTimes=%d\n", s.retryTimes);
    std::fprintf(file, "Network=%s\n", Printable(s.network).c_str());
    std::fprintf(file, "GIT_VERSION=%s\n", "");
    std::fprintf(file, "Now=%s\n", nowText);
    const bool written = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    if (std::fclose(file) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "Open file %s error!\n", path.c_str());
        std::remove(temp.c_str());
    }
}

}  // namespace

void WriteCellStatus(const CellStatus& status) {
    StatusWriter& w = Writer();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.ended) return;
    w.last = status;
    WriteFile(status);
}

void EndStatus() {
    StatusWriter& w = Writer();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.ended) return;
    w.ended = true;
    w.last.online = false;
    w.last.upSeconds = 0;
    WriteFile(w.last);
}

}  // namespace cellular
