// Where a test finds the source tree, its own data folder and the built programs.
// Each test program gets the three paths from a small source file that the build writes for it,
// so that no compiled file but that one carries a path of this checkout (a clone in another folder
// then reuses the compiler cache for everything else).
#pragma once

namespace station_test_paths {
const char* SourceDir();  // the checkout's root
const char* DataDir();    // the folder of the test's own CMakeLists.txt
const char* BinDir();     // the built programs
}  // namespace station_test_paths

#define STATION_TEST_SOURCE_DIR (station_test_paths::SourceDir())
#define STATION_TEST_DATA_DIR (station_test_paths::DataDir())
#define STATION_TEST_BIN_DIR (station_test_paths::BinDir())
