// Control-pilot hardware of the charging guns: the CP PWM output, the CP line voltage (ADC), the
// error LED and the emergency output. This module is the only code of secc that touches these
// devices; all of them are Linux class files in sysfs, and every path goes through the station
// path root (STATION_ROOT), so that tests and the bench simulation can drive plug-in and plug-out
// by writing the ADC file of a fake tree and read the PWM duty back.
//
//   gun 0  PWM /sys/class/pwm/pwmchip0/pwm0   ADC .../iio:device0/in_voltage8_raw
//   gun 1  PWM /sys/class/pwm/pwmchip1/pwm0   ADC .../iio:device0/in_voltage9_raw
//   both   LED /sys/devices/platform/leds/leds/led-err/brightness
//          emergency output /sys/class/gpio/gpio0/value
//
// Every write is the decimal value and a line feed, one open/write/close per value.
#pragma once

// CP PWM period: 1 kHz, as IEC 61851-1 asks for the control pilot.
constexpr int kCpPwmPeriodNs = 1000000;
// Duty in nanoseconds per percent of the period.
constexpr int kCpPwmNsPerPercent = kCpPwmPeriodNs / 100;

// Exports both PWM channels, sets the 1 ms period and a 100 % duty (steady high level) and enables
// them. Failures are not checked; returns 0. Called once by main before the servers start.
int pwm_init();
// Writes the duty (0..100 %) of the gun's CP output. 0 when written, non-zero when the write
// failed, -1 for a gun other than 0 or 1 (logged).
int pwm_set_width(int gun, int percent);
// Nothing to set up: each gun's ADC file is opened on its first reading and kept open. Returns 0.
int adc_init();
// CP line voltage of the gun in volts from the raw ADC value: raw * 12.8304 / 4095 + 0.425.
// A file that cannot be opened or read gives 0.0; a gun other than 0 or 1 gives -1.0 (logged).
// The file stays open and is read again from offset 0 each time; it is opened anew when its name
// was removed or replaced. Safe to call from several threads.
float get_cp_line_voltage(int gun);
// Converts one raw ADC text (its leading number) to volts as get_cp_line_voltage does.
float cp_voltage_from_raw_text(const char* text);
// Switches the error LED when the state differs from the last one set (starts as off).
void plc_led_ctrl(bool on);
// Writes 1 (on) or 0 (off) to the emergency output. 0 when written, otherwise non-zero. The GPIO
// is exported and configured as an output by the platform, not here.
int EmergencyOut(bool on);
