# Cross build for the station's board: 32-bit ARM, hard float, with Debian's cross compiler and
# the armhf libraries installed through multiarch (scripts/build-arm installs both).
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake
# Test programs run through qemu-arm. It is given no -L: the armhf loader and libraries live in
# the host's multiarch folders (/lib/ld-linux-armhf.so.3, /usr/lib/arm-linux-gnueabihf), where
# the loader finds them; with -L /usr/arm-linux-gnueabihf it would meet the cross toolchain's libc
# and every thread start would crash.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(STATION_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${STATION_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${STATION_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STATION_CROSS_TRIPLE}-g++)
# GCC's notes that the passing of some arguments changed in GCC 7.1 concern only code mixed with
# objects of a compiler before it; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(PKG_CONFIG_EXECUTABLE ${STATION_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for armhf")

find_program(STATION_QEMU_ARM qemu-arm)
if(STATION_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STATION_QEMU_ARM})
endif()

# Libraries whose armhf development package cannot be installed beside the amd64 one
# (libwebsockets-dev) are unpacked into STATION_CROSS_DEPS; their pkg-config files are found there.
set(STATION_CROSS_DEPS "" CACHE PATH "Unpacked armhf development packages (pkg-config files below usr/lib/arm-linux-gnueabihf/pkgconfig)")
if(STATION_CROSS_DEPS)
  set(ENV{PKG_CONFIG_PATH} "${STATION_CROSS_DEPS}/usr/lib/${STATION_CROSS_TRIPLE}/pkgconfig")
endif()

# The multiarch system is the sysroot: programs are the build host's, libraries and headers the
# armhf ones found through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
