// The CP hardware module on a fake sysfs tree: ADC scaling, PWM duty, LED and emergency output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <vector>

#include "EVSE/driver.h"
#include "evse_fakes.h"

using evse_test::FakeSysfs;

namespace {

class CpHardware : public ::testing::Test {
protected:
    void SetUp() override { FakeSysfs::Reset(); }
};

struct AdcCase {
    const char* raw;
    float volts;
};

TEST_F(CpHardware, AdcRawValueScalesToCpVolts) {
    const AdcCase cases[] = {
        {"0", 0.425f},     {"4095", 13.2554f}, {"2048", 6.8418f},
        {"3375", 10.999f},  // between State B (10 V) and State A (11 V)
        {"3376", 11.003f}, {"183", 0.998f},     {"184", 1.001f},
        {"2740 trailing text", 9.010f},  // the leading number counts
        // As the sysfs attribute gives it (a count and a line feed), and texts that are no plain
        // count, which read as a C number as before.
        {"2048\n", 6.8418f},    {"  3376\n", 11.0026f}, {"2740.6\n", 9.0118f},
        {"1e3", 3.5582f},       {"-5", 0.4093f},        {"0x10", 0.4751f},
        {"0001234", 4.2914f},
    };
    for (const AdcCase& c : cases) {
        for (int gun : {0, 1}) {
            FakeSysfs::WriteAdcRaw(gun, c.raw);
            EXPECT_NEAR(get_cp_line_voltage(gun), c.volts, 0.0006) << "raw " << c.raw << " gun " << gun;
        }
    }
}

TEST_F(CpHardware, UnreadableAdcReadsAsZeroVoltsAndUnknownGunAsMinusOne) {
    FakeSysfs::RemoveAdc(0);
    EXPECT_EQ(get_cp_line_voltage(0), 0.0f);
    FakeSysfs::WriteAdcRaw(1, "");
    // An empty line converts to 0 raw, which is the offset of the divider.
    EXPECT_NEAR(get_cp_line_voltage(1), 0.425f, 1e-6);
    std::FILE* f = std::fopen(FakeSysfs::Path(
        "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage9_raw").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);  // no line at all
    EXPECT_EQ(get_cp_line_voltage(1), 0.0f);
    EXPECT_EQ(get_cp_line_voltage(2), -1.0f);
    EXPECT_EQ(get_cp_line_voltage(-1), -1.0f);
}

// Descriptors open in this process.
int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

void RewriteInPlace(const std::string& absolute, const char* text) {
    std::FILE* f = std::fopen(FakeSysfs::Path(absolute).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
}

// The ADC file is opened once and read again from its start on every sample: a value rewritten
// in place is seen, a file renamed over it or removed is noticed, and no sample leaves a
// descriptor behind.
TEST_F(CpHardware, AdcFileStaysOpenAndFollowsRewritesAndReplacements) {
    const std::string adc0 = "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw";
    FakeSysfs::WriteAdcRaw(0, "4095");
    EXPECT_NEAR(get_cp_line_voltage(0), 13.2554f, 0.0006);
    const int open = OpenDescriptors();
    RewriteInPlace(adc0, "2048\n");
    EXPECT_NEAR(get_cp_line_voltage(0), 6.8418f, 0.0006);
    RewriteInPlace(adc0, "0\n");  // shorter than the text before: nothing of it may remain
    EXPECT_NEAR(get_cp_line_voltage(0), 0.425f, 0.0006);
    for (int i = 0; i < 200; ++i) get_cp_line_voltage(0);
    EXPECT_EQ(OpenDescriptors(), open);
    FakeSysfs::WriteAdcRaw(0, "3376");  // a new file under the same name
    EXPECT_NEAR(get_cp_line_voltage(0), 11.003f, 0.0006);
    EXPECT_EQ(OpenDescriptors(), open) << "the replaced file's descriptor is closed";
    FakeSysfs::RemoveAdc(0);
    EXPECT_EQ(get_cp_line_voltage(0), 0.0f);
    FakeSysfs::WriteAdcRaw(0, "183");
    EXPECT_NEAR(get_cp_line_voltage(0), 0.998f, 0.0006);
}

// The adapter and the SLAC responders sample the same gun at once while the file changes: every
// reading is one of the values written, never a torn or foreign one.
TEST_F(CpHardware, ConcurrentSamplesWhileTheFileIsReplacedReadWholeValues) {
    FakeSysfs::WriteAdcRaw(0, "4095");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const float v = get_cp_line_voltage(0);
                const bool known = std::fabs(v - 13.2554f) < 0.001f || std::fabs(v - 6.8418f) < 0.001f;
                if (!known) ++wrong;
            }
        });
    }
    for (int i = 0; i < 300; ++i) FakeSysfs::WriteAdcRaw(0, i % 2 == 0 ? "2048" : "4095");
    stop = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CpHardware, PwmDutyIsWrittenInNanosecondsOfTheOneMillisecondPeriod) {
    struct Case {
        int gun;
        int percent;
        int result;
        const char* gun0;
        const char* gun1;
    };
    const Case cases[] = {
        {0, 5, 0, "50000\n", "<missing>"},
        {1, 100, 0, "50000\n", "1000000\n"},
        {0, 0, 0, "0\n", "1000000\n"},
        {2, 50, -1, "0\n", "1000000\n"},  // unknown gun: nothing written
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pwm_set_width(c.gun, c.percent), c.result) << c.gun << " " << c.percent;
        EXPECT_EQ(FakeSysfs::Read(FakeSysfs::DutyFile(0)), c.gun0);
        EXPECT_EQ(FakeSysfs::Read(FakeSysfs::DutyFile(1)), c.gun1);
    }
    ASSERT_EQ(std::system(("rm -rf '" + FakeSysfs::Path("/sys/class/pwm/pwmchip1") + "'").c_str()), 0);
    EXPECT_NE(pwm_set_width(1, 50), 0) << "a failed write is reported";
}

TEST_F(CpHardware, PwmInitStartsBothOutputsAtFullDuty) {
    EXPECT_EQ(pwm_init(), 0);
    for (const char* chip : {"pwmchip0", "pwmchip1"}) {
        const std::string base = std::string("/sys/class/pwm/") + chip;
        EXPECT_EQ(FakeSysfs::Read(base + "/export"), "0\n");
        EXPECT_EQ(FakeSysfs::Read(base + "/pwm0/period"), "1000000\n");
        EXPECT_EQ(FakeSysfs::Read(base + "/pwm0/duty_cycle"), "1000000\n");
        EXPECT_EQ(FakeSysfs::Read(base + "/pwm0/enable"), "1\n");
    }
    EXPECT_EQ(adc_init(), 0);
}

TEST_F(CpHardware, EmergencyOutputFollowsTheSwitch) {
    EXPECT_EQ(EmergencyOut(true), 0);
    EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "1\n");
    EXPECT_EQ(EmergencyOut(false), 0);
    EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "0\n");
    ASSERT_EQ(std::system(("rm -rf '" + FakeSysfs::Path("/sys/class/gpio") + "'").c_str()), 0);
    EXPECT_NE(EmergencyOut(true), 0);
}

// The LED remembers its state for the whole process; a child process starts from "off".
TEST_F(CpHardware, LedIsWrittenOnlyWhenItsStateChanges) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        plc_led_ctrl(false);  // already off: nothing written
        failures += FakeSysfs::Read(FakeSysfs::LedFile()) != "<missing>";
        plc_led_ctrl(true);
        failures += FakeSysfs::Read(FakeSysfs::LedFile()) != "255\n";
        std::remove(FakeSysfs::Path(FakeSysfs::LedFile()).c_str());
        plc_led_ctrl(true);  // still on: nothing written
        failures += FakeSysfs::Read(FakeSysfs::LedFile()) != "<missing>";
        plc_led_ctrl(false);
        failures += FakeSysfs::Read(FakeSysfs::LedFile()) != "0\n";
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "LED checks failed in the child";
}

}  // namespace
