# station_test_paths(target) gives a test program the source tree's root, the folder of the
# calling CMakeLists.txt and the built programs' folder (common/test_paths.h). They are written
# into one small generated file, not onto every compile line, so that the rest of the program's
# objects stay the same in a checkout in another folder and the compiler cache serves them.
function(station_test_paths name)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_paths.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT [=[
#include "@CMAKE_SOURCE_DIR@/tests/common/test_paths.h"
namespace station_test_paths {
const char* SourceDir() { return "@CMAKE_SOURCE_DIR@"; }
const char* DataDir() { return "@CMAKE_CURRENT_SOURCE_DIR@"; }
const char* BinDir() { return "@CMAKE_BINARY_DIR@/bin"; }
}  // namespace station_test_paths
]=] @ONLY)
  target_sources(${name} PRIVATE ${src})
endfunction()
