#include "EVSE/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "debug_log.h"
#include "station_path.h"

namespace {

const char* const kPwmRoot = "/sys/class/pwm/";
const char* const kPwmChip[2] = {"pwmchip0", "pwmchip1"};
const char* const kAdcRaw[2] = {
    "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw",
    "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage9_raw",
};
const char* const kLedBrightness = "/sys/devices/platform/leds/leds/led-err/brightness";
const char* const kEmergencyValue = "/sys/class/gpio/gpio0/value";

// ADC scale of the CP measuring circuit: 12-bit converter over 12.8304 V plus the 0.425 V offset
// of the divider.
constexpr double kCpAdcFullScaleV = 12.8304;
constexpr double kCpAdcMaxRaw = 4095.0;
constexpr double kCpAdcOffsetV = 0.425;

// The LED is shared by the session threads and the SLAC controller: the remembered state is an
// atomic exchange, so that one change is written exactly once.
std::atomic<bool> g_ledOn{false};

// One value as decimal text and a line feed; 0 when all of it was written.
int WriteValue(const std::string& path, long value) {
    FILE* f = std::fopen(StationPath(path).c_str(), "w");
    if (f == nullptr) return -1;
    const int n = std::fprintf(f, "%ld\n", value);
    const int closed = std::fclose(f);
    return (n > 0 && closed == 0) ? 0 : -1;
}

std::string PwmFile(int gun, const char* leaf) {
    return std::string(kPwmRoot) + kPwmChip[gun] + "/pwm0/" + leaf;
}

}  // namespace

int pwm_init() {
    // Both channels end up at 100 % duty: a steady +12 V, State A for a vehicle that is plugged in
    // before the adapter runs.
    WriteValue(std::string(kPwmRoot) + kPwmChip[0] + "/export", 0);
    WriteValue(PwmFile(0, "period"), kCpPwmPeriodNs);
    WriteValue(PwmFile(0, "duty_cycle"), kCpPwmPeriodNs);
    WriteValue(std::string(kPwmRoot) + kPwmChip[1] + "/export", 0);
    WriteValue(PwmFile(1, "period"), kCpPwmPeriodNs);
    WriteValue(PwmFile(1, "duty_cycle"), kCpPwmPeriodNs);
    WriteValue(PwmFile(0, "enable"), 1);
    WriteValue(PwmFile(1, "enable"), 1);
    return 0;
}

int pwm_set_width(int gun, int percent) {
    if (gun != 0 && gun != 1) {
        DBG_OUT(DBG_CRIT, "Unknown gun idx. %d\n", gun);
        return -1;
    }
    return WriteValue(PwmFile(gun, "duty_cycle"), static_cast<long>(kCpPwmNsPerPercent) * percent);
}

int adc_init() { return 0; }

namespace {

// The raw ADC text as a sysfs attribute gives it: a plain decimal count and a line feed. Parsed
// here without strtod's locale and format work (this runs on every 1 ms sample); false for any
// other text, which strtod then reads as before.
bool PlainCount(const char* text, double* value) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    long n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9) return false;
        n = n * 10 + (*p - '0');
    }
    if (digits == 0 || (*p != '\0' && *p != '\n')) return false;
    *value = static_cast<double>(n);
    return true;
}

}  // namespace

float cp_voltage_from_raw_text(const char* text) {
    double count = 0.0;
    if (!PlainCount(text, &count)) count = std::strtod(text, nullptr);
    const float raw = static_cast<float>(count);
    return static_cast<float>(static_cast<double>(raw) * kCpAdcFullScaleV / kCpAdcMaxRaw +
                              kCpAdcOffsetV);
}

namespace {

// The ADC file of one gun, opened once and read again from offset 0 on every sample: a sysfs
// attribute produces a fresh conversion for each read at offset 0, and the 1 ms sampling then
// costs one read instead of an open, a read and a close. The adapter and the SLAC responders
// sample the same gun, so the descriptor is shared under a lock.
constexpr long kSysfsMagic = 0x62656572;  // f_type of sysfs in statfs

class AdcChannel {
public:
    explicit AdcChannel(const char* path) : m_path(path) {}

    // The text of the file's first read (at most `size` - 1 bytes, NUL-terminated), or false when
    // the file cannot be opened or holds nothing.
    bool ReadText(char* text, size_t size) {
        int replaced = -1;
        bool got;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_fd >= 0 && !m_bOnSysfs && Replaced()) {
                replaced = m_fd;
                m_fd = -1;
            }
            got = ReadLocked(text, size);
        }
        // The last descriptor of a removed file frees it, which on a disk file system waits for
        // its journal (hundreds of ms on a busy disk): closed after the new file's reading and
        // outside the lock, so that neither this sample nor the other sampler of the gun waits
        // for it and misses a CP level meanwhile.
        if (replaced >= 0) close(replaced);
        return got;
    }

private:
    // The reading itself, m_mutex held: opens the file when no descriptor is open.
    bool ReadLocked(char* text, size_t size) {
        if (m_fd < 0) {
            if (m_fullPath.empty()) m_fullPath = StationPath(m_path);
            m_fd = open(m_fullPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0) return false;
            struct statfs fs{};
            m_bOnSysfs = fstatfs(m_fd, &fs) == 0 && fs.f_type == kSysfsMagic;
        }
        ssize_t n;
        do {
            n = pread(m_fd, text, size - 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // An error may mean the device went away: the next sample opens the file again.
            if (n < 0) CloseLocked();
            return false;
        }
        text[n] = '\0';
        return true;
    }

    // The name no longer leads to the open file: it was removed or replaced (a new file renamed
    // over it). A sysfs attribute cannot be, so it is not checked; a simulated station's ADC file
    // (an ordinary file) is replaced on each CP change.
    bool Replaced() const {
        struct stat st{};
        return fstat(m_fd, &st) != 0 || st.st_nlink == 0;
    }
    void CloseLocked() {
        close(m_fd);
        m_fd = -1;
    }

    const char* const m_path;
    std::string m_fullPath;  // below the station root, made on the first open
    std::mutex m_mutex;
    int m_fd = -1;
    bool m_bOnSysfs = false;  // the open file is a sysfs attribute
};

AdcChannel g_adc[2] = {AdcChannel(kAdcRaw[0]), AdcChannel(kAdcRaw[1])};

}  // namespace

float get_cp_line_voltage(int gun) {
    if (gun != 0 && gun != 1) {
        DBG_OUT(DBG_CRIT, "Unknown gun idx. %d\n", gun);
        return -1.0f;
    }
    char line[256];
    if (!g_adc[gun].ReadText(line, sizeof(line))) return 0.0f;
    return cp_voltage_from_raw_text(line);
}

void plc_led_ctrl(bool on) {
    if (g_ledOn.exchange(on) == on) return;
    WriteValue(kLedBrightness, on ? 255 : 0);
}

int EmergencyOut(bool on) { return WriteValue(kEmergencyValue, on ? 1 : 0); }
