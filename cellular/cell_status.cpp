// The status file; see cell_status.h.
#include "cell_status.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "station_path.h"
#include "whole_file.h"

namespace cellular {

namespace {

constexpr const char* kStatusFile = "/run/network/ndis_status";

struct StatusWriter {
    std::mutex lock;
    CellStatus last;
    bool ended = false;
    bool written = false;  // a first save has been made in this run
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

void WriteFile(const CellStatus& s, bool first) {
    const std::string path = StationPath(kStatusFile);
    // A save cut short by a crash leaves its temporary file; the first save of a run clears them.
    if (first) RemoveStaleTemps(path);
    const int up = s.upSeconds;
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char nowText[64];
    asctime_r(&local, nowText);
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "CSQ=%d\nCGREG=%d\nCEREG=%d\nUptime=%02d:%02d:%02d\nRetryTimes=%d\n",
                  s.csq, s.cgreg, s.cereg, up / 3600, up / 60 % 60, up % 60, s.retryTimes);
    std::string text;
    text += "IMSI=" + Printable(s.imsi) + "\n";
    text += "ICCID=" + Printable(s.iccid) + "\n";
    text += std::string("AutoConnect=") + (s.autoConnect ? "TRUE" : "FALSE") + "\n";
    text += std::string("Online=") + (s.online ? "TRUE" : "FALSE") + "\n";
    text += "Carrier=" + Printable(s.carrier) + "\n";
    text += "APN=" + Printable(s.apn) + "\n";
    text += numbers;
    text += "Network=" + Printable(s.network) + "\n";
    text += "GIT_VERSION=\n";
    text += std::string("Now=") + nowText + "\n";
    // A fresh temporary file beside it, renamed over it: a reader never sees half a status, and a
    // name planted in the folder is never written through.
    if (WriteFileAtomic(path, text, 0644) != 0) std::fprintf(stderr, "Open file %s error!\n", path.c_str());
}

}  // namespace

void WriteCellStatus(const CellStatus& status) {
    StatusWriter& w = Writer();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.ended) return;
    w.last = status;
    WriteFile(status, !w.written);
    w.written = true;
}

void EndStatus() {
    StatusWriter& w = Writer();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.ended) return;
    w.ended = true;
    w.last.online = false;
    w.last.upSeconds = 0;
    WriteFile(w.last, !w.written);
}

}  // namespace cellular
