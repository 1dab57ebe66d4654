// Test helper: saves ever-growing energy readings through the meter's backup as fast as it can,
// until it is killed. Prints "saved" once the first record is on disk.
//
//   pellmar_meter_backup_writer FIRST_VALUE
#include <cstdio>
#include <cstdlib>

#include "Meter.h"

int main(int argc, char* argv[]) {
  uint32_t v = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1;
  if (Meter_SaveBackup(v) != 1) return 1;
  std::printf("saved\n");
  std::fflush(stdout);
  for (;;) Meter_SaveBackup(++v);
}
