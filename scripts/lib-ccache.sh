# Sourced by the build scripts: compiles through ccache when it is installed.
#   station_ccache_setup TOP  exports ccache's settings and fills the array CCACHE_CMAKE_ARGS with
#                             the cmake options that put ccache in front of the compilers.
# The cache is the machine's (ccache's own default folder, or CCACHE_DIR); paths below the
# checkout are hashed relative to it and the working folder is left out of the hash, so a clone in
# another folder reuses what earlier builds on the machine compiled. STATION_CCACHE=0 turns it off.
CCACHE_CMAKE_ARGS=()
station_ccache_setup() {
  CCACHE_CMAKE_ARGS=()
  [ "${STATION_CCACHE:-1}" != 0 ] || return 0
  command -v ccache >/dev/null 2>&1 || return 0
  export CCACHE_BASEDIR="$1"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  CCACHE_CMAKE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
