#!/usr/bin/env bash
# Load of the real secc program (-p d, the simulated controller) in the simulated station of
# sim/lib.sh (network namespaces, the modem simulator, pev for SLAC, the test EV): its CPU use as a
# share of one core, its resident (RSS) and proportional (Pss) memory, threads and open
# descriptors, per phase:
#   idle, no vehicle        CP 12 V, nothing plugged in
#   plug-in and SLAC        CP 9 V, pev matches
#   session                 one ISO 15118-2 DC session over TLS with many CurrentDemand loops,
#                           paced as a vehicle paces them (the next request DELAY ms after the
#                           answer)
#   idle after plug-out     CP 12 V again, the new network key loaded
# CPU is utime + stime of /proc/PID/stat over the phase's wall time (/proc/uptime); memory (RSS
# from /proc/PID/status, Pss from /proc/PID/smaps_rollup) and threads are sampled every 0.2 s
# (peak) and at the phase's end. A reference line gives what one thread that wakes every 1 ms (as
# the CP sampling must) costs on this machine: the floor under the idle figure. A wake-ups line
# gives each phase's voluntary context switches per second, which the machine's load hardly moves.
#   bench/secc/secc_load.sh [-b BUILD_DIR] [-i IDLE_SECONDS] [-l LOOPS] [-d DELAY_MS] [-k]
#     -b  build tree with secc, test-ev and plc_modem_sim (default build-bench)
#     -i  length of each idle phase (default 10)
#     -l  CurrentDemand loops of the session (default 600; with -d 50 some 31 s; the test EV
#         gives up after 90 s)
#     -d  the vehicle's pause before each further CurrentDemand request (default 50 ms; 0 sends
#         each request at once after the answer, which measures the station's throughput)
#     -k  keep the work directory (logs)
# Needs root. Not a test: it prints a table and ends with 0 unless the set-up or a phase failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=build-bench
idle=10
loops=600
delay=50
if [ "${1:-}" = --help ]; then set -- -h; fi
while getopts "b:i:l:d:kh" opt; do
    case $opt in
        b) build=$OPTARG ;;
        i) idle=$OPTARG ;;
        l) loops=$OPTARG ;;
        d) delay=$OPTARG ;;
        k) export SIM_KEEP=1 ;;
        h) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
case $build in /*) ;; *) build=$src/$build ;; esac

if [ "$(id -u)" -ne 0 ]; then
    echo "secc_load: needs root (network namespaces, raw sockets for the modem simulator and pev); try: sudo $0" >&2
    exit 1
fi
if [ ! -f "$src/sim/lib.sh" ]; then
    echo "secc_load: sim/lib.sh is missing (the simulated station's set-up)" >&2
    exit 1
fi
# shellcheck source=../../sim/lib.sh
. "$src/sim/lib.sh"

clk_tck=$(getconf CLK_TCK)
sampler_pid=0
sim_on_exit() {  # called by sim_cleanup: the sampler is ours
    [ "$sampler_pid" -gt 0 ] && kill "$sampler_pid" 2>/dev/null && wait "$sampler_pid" 2>/dev/null
    sampler_pid=0
}

# ---- probes of /proc/PID ----------------------------------------------------------------------
uptime_cs() {  # monotonic time since boot in hundredths of a second
    local u
    read -r u _ < /proc/uptime
    echo "${u/./}"
}
cpu_ticks() {  # utime + stime of the process, in clock ticks
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return 1; }
    stat=${stat##*) }  # the fields after "pid (comm) ": $1 is field 3 (state)
    # shellcheck disable=SC2086
    set -- $stat
    echo $(( ${12} + ${13} ))
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }
# Proportional set size: the process's resident pages, each shared page counted by its share.
pss_kib() { awk '$1 == "Pss:" { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null; }
threads() { local t=(/proc/"$1"/task/*); [ -e "${t[0]}" ] && echo "${#t[@]}" || echo 0; }
# "tid nanoseconds-on-cpu" per thread of the process (schedstat: exact, unlike the tick-based
# and smoothed utime/stime of a single thread over a few seconds).
thread_ns() {
    local t ns
    for t in /proc/"$1"/task/*; do
        read -r ns _ < "$t/schedstat" 2>/dev/null || continue
        echo "${t##*/} $ns"
    done
}
fds() { local f=(/proc/"$1"/fd/*); [ -e "${f[0]}" ] && echo "${#f[@]}" || echo 0; }
# The voluntary context switches of all threads of the process: each wait that blocked, so the
# wake-ups of its loops (unlike the CPU figures, hardly moved by the machine's load; threads that
# end during a phase take theirs with them).
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { s += $2 } END { print s + 0 }'; }

# Peak RSS, Pss and thread count while a phase runs, written to FILE as "rss threads pss" every
# 0.2 s.
start_sampler() {  # pid file
    (
        trap - EXIT
        peak_rss=0 peak_thr=0 peak_pss=0
        while kill -0 "$1" 2>/dev/null; do
            r=$(status_kib "$1" VmRSS); t=$(threads "$1"); p=$(pss_kib "$1")
            [ "${r:-0}" -gt "$peak_rss" ] && peak_rss=$r
            [ "${t:-0}" -gt "$peak_thr" ] && peak_thr=$t
            [ "${p:-0}" -gt "$peak_pss" ] && peak_pss=$p
            echo "$peak_rss $peak_thr $peak_pss" > "$2"
            sleep 0.2
        done
    ) &
    sampler_pid=$!
}
stop_sampler() { sim_on_exit; }

# ---- phases -----------------------------------------------------------------------------------
rows=()
wake_rows=()
w0=0
phase_failed=0
t0=0 c0=0
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
begin_phase() {  # label
    printf '  %-40s ' "$1..."
    rm -f "$SIM_WORK/peak"
    start_sampler "$SIM_SECC_PID" "$SIM_WORK/peak"
    thread_ns "$SIM_SECC_PID" > "$SIM_WORK/threads0"
    w0=$(wakeups "$SIM_SECC_PID")
    t0=$(uptime_cs)
    c0=$(cpu_ticks "$SIM_SECC_PID")
}
end_phase() {  # label result [note]
    local c1 t1 rss pss thr fd peak_rss peak_thr peak_pss secs cpu busy
    c1=$(cpu_ticks "$SIM_SECC_PID")
    t1=$(uptime_cs)
    w1=$(wakeups "$SIM_SECC_PID")
    thread_ns "$SIM_SECC_PID" > "$SIM_WORK/threads1"
    rss=$(status_kib "$SIM_SECC_PID" VmRSS); thr=$(threads "$SIM_SECC_PID"); fd=$(fds "$SIM_SECC_PID")
    pss=$(pss_kib "$SIM_SECC_PID")
    stop_sampler
    read -r peak_rss peak_thr peak_pss < "$SIM_WORK/peak" 2>/dev/null || { peak_rss=${rss:-0}; peak_thr=$thr; peak_pss=${pss:-0}; }
    [ "${pss:-0}" -gt "${peak_pss:-0}" ] && peak_pss=$pss
    secs=$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 100 }')
    # share of one core: (ticks / CLK_TCK) / seconds
    cpu=$(awk -v c=$((c1 - c0)) -v hz="$clk_tck" -v d=$((t1 - t0)) 'BEGIN { printf "%.2f", (d > 0) ? 100 * c / hz / (d / 100) : 0 }')
    # The busiest thread over the phase (threads that began during it count from zero).
    busy=$(awk -v d=$((t1 - t0)) 'NR == FNR { a[$1] = $2; next }
        { x = $2 - a[$1]; if (x > m) m = x } END { printf "%.2f", (d > 0) ? 100 * m / 1e9 / (d / 100) : 0 }' \
        "$SIM_WORK/threads0" "$SIM_WORK/threads1")
    # Below 2 s the tick-based process figure is too coarse to mean anything.
    if [ $((t1 - t0)) -lt 200 ]; then cpu="-"; busy="-"; fi
    rows+=("$(printf '%-40s %6s %7s %7s %9s %9s %9s %9s %7s %7s %4s  %s' "$1" "$secs" "$cpu" "$busy" \
        "$(mib "${rss:-0}")" "$(mib "${peak_rss:-0}")" "$(mib "${pss:-0}")" "$(mib "${peak_pss:-0}")" \
        "$thr" "$peak_thr" "$fd" "$2${3:+ ($3)}")")
    printf '%s\n' "$2"
    [ "$2" = ok ] || phase_failed=1
    last_ticks=$((c1 - c0)) last_cs=$((t1 - t0))
    [ $((t1 - t0)) -ge 200 ] && wake_rows+=("$(awk -v w=$((w1 - w0)) -v d=$((t1 - t0)) -v l="$1" \
        'BEGIN { printf "%s %.0f", l, w / (d / 100) }')")
}

echo "secc load: secc -p d in its network namespace, modem simulator, pev, test EV (build: $build)"
sim_init "$build" || exit 1
if ! sim_setup; then echo "secc_load: set-up failed" >&2; exit 1; fi
sim_write_config "$SIM_WORK/secc.ini" DC "DC_core,DC_extended" || exit 1
printf '  %-40s ' "start secc..."
if ! sim_start_secc "$SIM_WORK/secc.ini" load; then
    echo "FAIL"
    tail -n 20 "$SIM_SECC_LOG" >&2
    exit 1
fi
if [ "$(cat "/proc/$SIM_SECC_PID/comm" 2>/dev/null)" != secc ]; then
    echo "FAIL (pid $SIM_SECC_PID is not secc)"
    exit 1
fi
echo "ok (pid $SIM_SECC_PID)"
sleep 1  # let start-up settle

begin_phase "idle, no vehicle (CP 12 V)"
sleep "$idle"
end_phase "idle, no vehicle (CP 12 V)" ok
idle_ticks=$last_ticks idle_cs=$last_cs

begin_phase "plug-in and SLAC"
if sim_plug_in_and_match load; then end_phase "plug-in and SLAC" ok; else end_phase "plug-in and SLAC" FAIL "no match"; fi

session="ISO DC session (TLS), $loops loops"
[ "$delay" -gt 0 ] 2>/dev/null && session="ISO DC session (TLS), $loops x ${delay} ms"
# A session that fails early (the test EV sends CableCheckReq at once after closing S2, and a
# busy machine may let the adapter's CP debounce lag behind it) is tried once more after a new
# plug-in, so that the figures come from a whole session; the note says so.
if [ "$phase_failed" = 0 ]; then
    for attempt in 1 2; do
        sim_set_cp 9
        begin_phase "$session"
        if sim_run_ev "session$attempt" --tls --iso --loops "$loops" --loop-delay "$delay"; then
            end_phase "$session" ok "$SIM_EV_MSGS messages${retry_note:-}"
            session_ticks=$last_ticks session_cs=$last_cs
            session_ev_log=$SIM_EV_OUT
            sim_wait_session_end
            break
        fi
        why=$(grep -iE 'error|fail|time.?out' "$SIM_EV_OUT" | head -n 1 | sed -e 's/^test-ev: //' -e 's/ ([0-9.]* ms)$//' | cut -c1-60)
        sim_wait_session_end
        if [ "$attempt" = 1 ] && sim_plug_out && sim_plug_in_and_match retry; then
            stop_sampler
            echo "retry (first try: $why)"
            retry_note="; second try, the first: $why"
            continue
        fi
        end_phase "$session" FAIL "$why"
        break
    done
fi

begin_phase "plug-out and new key"
if sim_plug_out; then end_phase "plug-out and new key" ok; else end_phase "plug-out and new key" FAIL "no new key"; fi
sleep 1
begin_phase "idle after plug-out (CP 12 V)"
sleep "$idle"
end_phase "idle after plug-out (CP 12 V)" ok
sim_stop_secc

echo
echo "secc load (CPU: share of one core, user + system, of the process and of its busiest thread;"
echo "           RSS and Pss in MiB; threads and descriptors at the phase's end, peaks sampled every 0.2 s)"
printf '  %-40s %6s %7s %7s %9s %9s %9s %9s %7s %7s %4s  %s\n' "phase" "s" "CPU %" "busiest" "RSS end" "RSS peak" \
    "Pss end" "Pss peak" "threads" "peak" "fds" "result"
for r in "${rows[@]}"; do printf '  %s\n' "$r"; done
if [ "${#wake_rows[@]}" -gt 0 ]; then
    printf '  wake-ups per second (voluntary context switches of all threads):'
    sep=' '
    for r in "${wake_rows[@]}"; do printf '%s%s' "$sep" "$r"; sep='; '; done
    echo
fi
# What one CurrentDemand costs the station beyond its idle work: the session's CPU time less the
# idle rate over the same time, shared out over the requests.
if [ -n "${session_ticks:-}" ] && [ "${idle_cs:-0}" -gt 0 ]; then
    awk -v s="$session_ticks" -v sd="$session_cs" -v i="$idle_ticks" -v id="$idle_cs" -v hz="$clk_tck" -v n="$loops" \
        'BEGIN { x = (s - i * sd / id) / hz / n * 1e6; if (x < 0) x = 0;
                 printf "  session CPU above idle, per CurrentDemand (its turn, codec, TLS, log lines): %.0f us (%d requests)\n", x, n }'
fi
# The real program's CurrentDemand round trips as the test EV saw them (its summary lines
# "  CurrentDemandReq   OK   10.19 ms"); the path runs through the simulated cable.
if [ -n "${session_ev_log:-}" ]; then
    awk '$1 == "CurrentDemandReq" && $NF == "ms" { print $(NF - 1) }' "$session_ev_log" | sort -n |
        awk '{ v[NR] = $1 } END { if (NR == 0) exit;
                 m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.999999)];
                 printf "  CurrentDemand round trip at the test EV (through the simulated cable): median %.2f ms, p99 %.2f ms, max %.2f ms (%d)\n", m, p, v[NR], NR }'
fi
floor_prog=$build/bench/secc_wake_floor
if [ -x "$floor_prog" ]; then
    echo "  reference, the floor under the idle figure: $("$floor_prog" -s 5 -i 1000)"
fi
echo "  machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), clock tick 1/$clk_tck s"
exit "$phase_failed"
