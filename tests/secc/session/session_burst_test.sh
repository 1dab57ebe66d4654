#!/usr/bin/env bash
# The real secc under bursts of quick connect-and-close cycles from the matched vehicle's address
# (sim/lib.sh: secc in its namespace, the modem simulator, pev for SLAC, the test EV). Right after
# the match the vehicle does what a vehicle does, SDP and then a connection, with native programs
# only, so that none of the test's slower steps (Python) falls into the station's wait for the data
# connection after SLAC; the station waits for nothing after that session. Then, with the board's
# 3 GiB of address space:
#
#   1. every ended session is joined at once: within 2 s of the last close the thread count and
#      the mapped thread stacks are back at their figures before the burst;
#   2. the address space lowered during a second burst until no thread can be created: the
#      sessions without a thread are let go, and the gun stays usable;
#   3. the next vehicle (re-plug, SLAC with pev, a DIN SPEC 70121 session) completes;
#   4. unplugged right after that session's SessionStop, while the session still ends (1.5 s),
#      and plugged in again at once: the vehicle is matched once the session has left.
#
# In the sanitizer build (whose shadow memory fits no address-space limit) 1 and 2 give way to one
# burst of 2,000 cycles and one of 300 over TLS, after which secc still runs with no sanitizer
# report; then 3 and 4.
#
#   session_burst_test.sh SOURCE_DIR BUILD_DIR [SANITIZED]    (exit 77: skipped)
set -uo pipefail
src=$1
build=$2
sanitized=${3:-OFF}
if [ -n "${STATION_EMULATOR:-}" ]; then echo "skipped: cross build under emulation"; exit 77; fi
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for tool in ip pev openssl python3 prlimit; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done

# shellcheck source=../../../sim/lib.sh
source "$src/sim/lib.sh"
sim_on_exit() {
    [ "$fail" = 0 ] && return
    echo "---- secc log: the first match, SDP and connections"
    grep -E " SLAC: |SDP Req|SDP Reqest|New TCP connection|Register OK|No matching|Recycle session" \
        "$SIM_SECC_LOG" | head -n 20
    # The SDP requests of a vehicle left unmatched would fill a plain tail.
    echo "---- secc log from the last plug-out (without datagrams)"
    local out
    out=$(grep -n 'Plug Out\.' "$SIM_SECC_LOG" | tail -n 1 | cut -d: -f1)
    [ -n "$out" ] || out=$(sim_secc_lines)
    tail -n +"$(( out > 40 ? out - 40 : 1 ))" "$SIM_SECC_LOG" |
        grep -vE "New datagram|^01 fe|SIGPIPE" | head -n 100
}
fail=0
check() {  # description command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
sim_init "$build" || exit 1
sim_setup || exit 1
sim_write_config "$SIM_WORK/secc.ini" DC "DC_core,DC_extended" || exit 1

# A joined thread's stack is unmapped at once (no cache of freed stacks): every mapped stack then
# belongs to a thread not yet joined, and each new thread maps its stack afresh.
export GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0
sim_start_secc "$SIM_WORK/secc.ini" burst || { echo "FAILED: secc did not start"; exit 1; }
unset GLIBC_TUNABLES
pid=$SIM_SECC_PID
board_as=$((3 * 1024 * 1024 * 1024))
if [ "$sanitized" != ON ]; then
    prlimit --pid "$pid" --as="$board_as:$board_as" || { echo "FAILED: prlimit"; exit 1; }
fi

threads() { ls "/proc/$pid/task" 2>/dev/null | wc -l; }
# Thread stacks: the anonymous one-page guard below each (read by bash itself: a probe that must
# be quick, never an interpreter that may take seconds to start).
stacks() {
    local range perms offset dev inode rest lo hi n=0
    while read -r range perms offset dev inode rest; do
        [ "$perms" = "---p" ] && [ "$inode" = 0 ] && [ -z "$rest" ] || continue
        lo=${range%-*}
        hi=${range#*-}
        [ $(( 16#$hi - 16#$lo )) -eq 4096 ] && n=$(( n + 1 ))
    done < "/proc/$pid/maps"
    echo "$n"
}
# A responder of the first match may still wait to be joined at the idle count.
at_idle() { [ "$(threads)" = "$idle_threads" ] && [ "$(stacks)" -le "$idle_stacks" ]; }
# COUNT connect-and-close cycles to secc's TCP port from the vehicle's link-local address. Each
# connection is closed once secc has logged taking it (or after 2 s), so that a starved accept loop
# on a loaded machine still meets every cycle instead of finding the closed connections it missed.
# With "tls": to the TLS port, each connection closed as soon as its handshake is done (secc has
# taken it then).
burst() {
    ip netns exec "$SIM_NS_EV" python3 - "$1" "$SIM_SECC_LOG" "${2:-tcp}" <<'EOF'
import socket, ssl, sys, time
log = open(sys.argv[2], "rb")
log.seek(0, 2)
seen = b""
tls = sys.argv[3] == "tls"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def taken(count):
    global seen
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        seen += log.read()
        if seen.count(b"New TCP connection from: ") >= count:
            return True
        time.sleep(0.001)
    return False
done = 0
missed = 0
for _ in range(int(sys.argv[1])):
    try:
        s = socket.create_connection(("fe80::ff:fe00:a%plcD", 50002 if tls else 50001), timeout=5)
        if tls:
            s = context.wrap_socket(s)
        elif not taken(done + 1):
            missed += 1
        s.close()
        done += 1
    except OSError as e:
        print("connect:", e)
    time.sleep(0.005)  # about 3 ms for the accept: the gun is free again now and then
print("cycles", done, "not seen taken", missed)
EOF
}
sessions() { grep -c "Recycle session" "$SIM_SECC_LOG"; }
# The vehicle after its match: SDP, then a connection to the station's TCP port, closed at once
# (bash opens it: no interpreter to start).
sdp_and_connect() {
    local rc=0
    ip netns exec "$SIM_NS_EV" "$SIM_TESTEV" -i "$SIM_EV_IF" --sdp-only > "$SIM_WORK/sdp.log" 2>&1 &&
        ip netns exec "$SIM_NS_EV" bash -c 'exec 3<>"/dev/tcp/fe80::ff:fe00:a%plcD/50001"' \
            >> "$SIM_WORK/sdp.log" 2>&1 || rc=1
    [ "$rc" = 0 ] || { echo "---- SDP and connection"; cat "$SIM_WORK/sdp.log"; }
    return "$rc"
}
no_sanitizer_report() { ! grep -qE "ERROR: AddressSanitizer|runtime error:" "$SIM_SECC_LOG"; }

# 1. and 2., in the board's address space.
board_bursts() {
    # The station waits for nothing now: the idle figures may take their time.
    idle_threads=$(threads)
    idle_stacks=$(stacks)
    echo "idle: $idle_threads threads, $idle_stacks thread stacks"
    local before from vm t0
    before=$(sessions)

    # 1. A burst of 300 cycles.
    burst 300
    t0=$(sim_now_ms)
    check "threads and stacks at idle within 2 s of the last close" sim_wait_for 2000 at_idle
    echo "after $(( $(sim_now_ms) - t0 )) ms: $(threads) threads, $(stacks) thread stacks;" \
         "$(( $(sessions) - before )) sessions ended"
    check "sessions ended in the burst" [ "$(( $(sessions) - before ))" -ge 5 ]

    # 2. A little more address space than secc has mapped now: more than a heap grows by at once
    # (128 KiB), less than another thread's stack (260 KiB).
    from=$(sim_secc_lines)
    vm=$(sed -n 's/^VmSize:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
    prlimit --pid "$pid" --as="$(( vm * 1024 + 200 * 1024 )):$board_as"
    burst 40
    check "thread creation failed" sim_wait_for 2000 sim_secc_seen_since "$from" "Create observe thread error"
    check "the sessions without a thread were let go" sim_wait_for 2000 sim_secc_seen_since "$from" "Session thread error"
    check "no connection refused for a session left registered" \
        sh -c "! tail -n +$(( from + 1 )) '$SIM_SECC_LOG' | grep -q 'Have been register'"
    prlimit --pid "$pid" --as="$board_as:$board_as"
    check "threads and stacks at idle after the second burst" sim_wait_for 2000 at_idle
    check "secc still runs" sim_secc_alive
}

# The sanitizer build's burst: the sessions' threads start and end side by side with the
# manager's recycling, 2,000 times.
sanitized_burst() {
    local before
    before=$(sessions)
    burst 2000
    echo "$(( $(sessions) - before )) sessions ended"
    check "sessions ended in the burst" [ "$(( $(sessions) - before ))" -ge 20 ]
    # The same over TLS, whose sessions start once the server's handshake is done.
    before=$(sessions)
    burst 300 tls
    echo "$(( $(sessions) - before )) TLS sessions ended"
    check "TLS sessions ended in the burst" [ "$(( $(sessions) - before ))" -ge 20 ]
    check "secc still runs" sim_secc_alive
    check "no sanitizer report" no_sanitizer_report
}

# The first vehicle: the match, then at once its SDP and a connection, whose session ends and is
# recycled. Should the test still have been too slow for the station's wait after SLAC (it logs
# "SDP Reqest Timeout"), the vehicle plugs in again and is matched again, at most three times;
# any other miss fails.
first_session() {
    local attempt from
    for attempt in 1 2 3; do
        from=$(sim_secc_lines)
        if [ "$attempt" -gt 1 ]; then
            echo "attempt $attempt: the station's wait after SLAC had passed; plugged in again"
            sim_plug_out || return 1
        fi
        sim_plug_in_and_match "first-$attempt" || { echo "no match"; return 1; }
        if sdp_and_connect && sim_wait_for 20000 sim_secc_seen_since "$from" "Register OK"; then
            sim_wait_for 10000 sim_secc_seen_since "$from" "Recycle session"
            return
        fi
        sim_wait_for 20000 sim_secc_seen_since "$from" "SDP Reqest Timeout" || return 1
    done
    return 1
}
check "the first match, SDP and a session right after it" first_session
if [ "$sanitized" = ON ]; then sanitized_burst; else board_bursts; fi

# 3. The next vehicle: re-plug, SLAC, a whole session.
check "plug-out" sim_plug_out
check "next match" sim_plug_in_and_match next
sim_set_cp 9
SIM_EV_TIMEOUT=30 sim_run_ev next --din --loops 1
check "the next session completes" grep -q "SessionStopRes *OK" "$SIM_EV_OUT"

# 4. The plug-in comes while the session is still registered (unless this test was slower than
# the session's ending, which the log tells): the station holds the SLAC start until it has left.
replug_while_ending() {
    local from
    from=$(sim_secc_lines)
    sim_plug_out && sim_plug_in_and_match again || return 1
    if sim_secc_seen_since "$from" "SLAC held until the session has left"; then
        echo "the plug-in came while the session ended: its SLAC start was held"
    else
        echo "the session had left before the plug-in"
    fi
}
check "plugged in again while the session ends: matched" replug_while_ending
check "no sanitizer report" no_sanitizer_report
[ "$fail" = 0 ] || { echo "---- EV"; cat "$SIM_EV_OUT"; }
exit "$fail"
