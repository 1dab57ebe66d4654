#include "driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

float cp_voltage_from_raw_text(const char* text) {
    const float raw = static_cast<float>(std::strtod(text, nullptr));
    return static_cast<float>(static_cast<double>(raw) * kCpAdcFullScaleV / kCpAdcMaxRaw +
                              kCpAdcOffsetV);
}

float get_cp_line_voltage(int gun) {
    if (gun != 0 && gun != 1) {
        DBG_OUT(DBG_CRIT, "Unknown gun idx. %d\n", gun);
        return -1.0f;
    }
    // Opened and closed on every reading (once per adapter turn): no descriptor is kept, so
    // several threads (adapter, SLAC responders) may read at the same time.
    FILE* f = std::fopen(StationPath(kAdcRaw[gun]).c_str(), "r");
    if (f == nullptr) return 0.0f;
    char line[256];
    float volts = 0.0f;
    if (std::fgets(line, sizeof(line), f) != nullptr) volts = cp_voltage_from_raw_text(line);
    std::fclose(f);
    return volts;
}

void plc_led_ctrl(bool on) {
    if (g_ledOn.exchange(on) == on) return;
    WriteValue(kLedBrightness, on ? 255 : 0);
}

int EmergencyOut(bool on) { return WriteValue(kEmergencyValue, on ? 1 : 0); }
