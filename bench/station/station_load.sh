#!/usr/bin/env bash
# Load of the station's other programs in the whole-station simulation (sim/station.sh beside
# secc -p d): the CPU share of one core of Pellmar, Dunvik, network and Rostell (and secc) while
# the station idles, connected to its CSMS with the power board sending its heartbeat every 2 s
# and the dialer supervising its link, with their resident (RSS) and proportional (Pss) memory,
# threads and descriptors at the end.
# CPU is utime + stime of /proc/PID/stat over the phase's wall time (/proc/uptime).
#
#   bench/station/station_load.sh [-b BUILD_DIR] [-i IDLE_SECONDS] [-k]
#     -b  build tree (default build-bench)
#     -i  length of the idle phase (default 30)
#     -k  keep the work directory (logs)
# Needs root. Not a test: it prints a table and ends with 0 unless the set-up failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=build-bench
idle=30
if [ "${1:-}" = --help ]; then set -- -h; fi
while getopts "b:i:kh" opt; do
    case $opt in
        b) build=$OPTARG ;;
        i) idle=$OPTARG ;;
        k) export SIM_KEEP=1 ;;
        h) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
case $build in /*) ;; *) build=$src/$build ;; esac
if [ "$(id -u)" -ne 0 ]; then
    echo "station_load: needs root (network namespaces); try: sudo $0" >&2
    exit 1
fi
# shellcheck source=../../sim/lib.sh
. "$src/sim/lib.sh"
# shellcheck source=../../sim/station.sh
. "$src/sim/station.sh"

clk_tck=$(getconf CLK_TCK)
uptime_cs() { local u; read -r u _ < /proc/uptime; echo "${u/./}"; }
cpu_ticks() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return 1; }
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo $(( ${12} + ${13} ))
}
kib() { awk -v k="$2:" '$1 == k { print $2; exit }' "$1" 2>/dev/null; }
count() { local e=(/proc/"$1"/"$2"/*); [ -e "${e[0]}" ] && echo "${#e[@]}" || echo 0; }
mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "station load: the whole station idle, connected (build: $build)"
sim_init "$build" || exit 1
st_init || exit 1
sim_setup || { echo "station_load: set-up failed" >&2; exit 1; }
sim_write_config "$SIM_WORK/secc.ini" DC "DC_core,DC_extended" || exit 1
sim_start_secc "$SIM_WORK/secc.ini" load || { echo "station_load: secc did not start" >&2; exit 1; }
st_start || { echo "station_load: $ST_WHY" >&2; exit 1; }
# Idle means settled: the broker connected and booted, the dialer online.
sim_wait_for 30000 st_seen "$SIM_WORK/csms.log" '^call Heartbeat ' &&
    sim_wait_for 180000 st_seen "$SIM_ROOT/run/network/ndis_status" '^Online=TRUE$' ||
    { echo "station_load: the station did not settle (no Heartbeat at the CSMS or the dialer not online)" >&2; exit 1; }
sleep 2

progs=(secc Pellmar Dunvik network Rostell)
declare -A pid=([secc]=$SIM_SECC_PID [Pellmar]=$ST_PELLMAR_PID [Dunvik]=$ST_DUNVIK_PID
                [network]=$ST_NETWORK_PID [Rostell]=$ST_ROSTELL_PID)
declare -A c0=()
for p in "${progs[@]}"; do c0[$p]=$(cpu_ticks "${pid[$p]}"); done
t0=$(uptime_cs)
printf '  idle for %d s...\n' "$idle"
sleep "$idle"
t1=$(uptime_cs)
echo
echo "station idle, connected (CPU: share of one core, user + system, over $(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 100 }') s;"
echo "                         RSS and Pss in MiB, threads and descriptors at the end)"
printf '  %-10s %7s %9s %9s %8s %4s\n' program "CPU %" "RSS" "Pss" threads fds
for p in "${progs[@]}"; do
    q=${pid[$p]}
    c=$(cpu_ticks "$q")
    cpu=$(awk -v c=$((c - c0[$p])) -v hz="$clk_tck" -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", (d > 0) ? 100 * c / hz / (d / 100) : 0 }')
    printf '  %-10s %7s %9s %9s %8s %4s\n' "$p" "$cpu" "$(mib "$(kib "/proc/$q/status" VmRSS)")" \
        "$(mib "$(kib "/proc/$q/smaps_rollup" Pss)")" "$(count "$q" task)" "$(count "$q" fd)"
done
echo "  machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), clock tick 1/$clk_tck s"
exit 0
