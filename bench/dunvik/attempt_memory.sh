#!/usr/bin/env bash
# Resident memory (VmRSS) of the broker over many connection attempts, on the test clock
# (DUNVIK_TIME_DIVISOR): a long outage of the CSMS is thousands of failed attempts, a bad cellular
# link thousands of links that come up and drop. Each row runs one broker in a station tree of its
# own against loopback; its RSS is read once the first WARM attempts are behind it (the caches of
# the allocator, OpenSSL and the library are warm then) and again after COUNT more:
#   ws refused     nothing listens on the CSMS's port (plain websocket)
#   wss refused    the same with TLS on
#   wss bad cert   a CSMS whose self-signed certificate the broker refuses (a TLS handshake each)
#   wss flapping   a CSMS that closes every link as soon as it is up (python3-websockets)
# The OCPP client's side of the pipes is a reader that takes everything (cat).
#
#   bench/dunvik/attempt_memory.sh [-b BUILD_DIR] [-p DUNVIK] [-w WARM] [-n COUNT] [-f FLAPS] [-d DIVISOR] [-k]
#     -b  build tree whose bin/Dunvik runs (default build)
#     -p  the Dunvik program to run instead (e.g. a copy built from older sources)
#     -w  attempts before the first reading (default 200)
#     -n  failed attempts per row after it (default 5000)
#     -f  links of the flapping row after it (default 2000)
#     -d  time divisor of the broker (default 100: an attempt every 30 ms)
#     -k  keep the work directory (logs)
# Not a test: it prints a table and ends with 0 unless a row could not run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=build
prog=
warm=200
count=5000
flaps=2000
divisor=100
keep=0
if [ "${1:-}" = --help ]; then set -- -h; fi
while getopts "b:p:w:n:f:d:kh" opt; do
    case $opt in
        b) build=$OPTARG ;;
        p) prog=$OPTARG ;;
        w) warm=$OPTARG ;;
        n) count=$OPTARG ;;
        f) flaps=$OPTARG ;;
        d) divisor=$OPTARG ;;
        k) keep=1 ;;
        h) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
case $build in /*) ;; *) build=$src/$build ;; esac
[ -n "$prog" ] || prog=$build/bin/Dunvik
[ -x "$prog" ] || { echo "attempt_memory: no program $prog (build Dunvik first)" >&2; exit 1; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "attempt_memory: python3-websockets is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/dunvik-attempts.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$keep" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
bash "$src/tests/Dunvik/make_certs.sh" "$work/certs" > "$work/certs.log" 2>&1 || { echo "attempt_memory: certificates failed" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null; }
lines() { local n; n=$(grep -c -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }
# wait_count LOG TEXT N PID: until LOG holds N lines with TEXT (false when the broker has ended).
wait_count() {
    while [ "$(lines "$1" "$2")" -lt "$3" ]; do
        kill -0 "$4" 2>/dev/null || return 1
        sleep 0.2
    done
}

printf '%-14s %8s %12s %12s %10s %14s\n' row attempts "RSS at warm" "RSS at end" "growth kB" "bytes/attempt"

# row NAME SSL_ON PORT TEXT N: one broker; TEXT counts its attempts in the log.
row() {
    local name=$1 ssl=$2 port=$3 text=$4 n=$5 root=$work/$1 pid r0 r1
    mkdir -p "$root/ubi/conf/ocpp" "$root/tmp" "$root/etc/ssl/certs/client" "$root/run"
    cp "$work/certs/ca.crt" "$root/etc/ssl/certs/test-ca.pem"
    sed -e "s/^url = .*/url = localhost/" -e "s/^port = .*/port = $port/" -e "s/^ssl_on = .*/ssl_on = $ssl/" \
        "$src/config/Dunvik/config.ini" > "$root/ubi/conf/ocpp/config.ini"
    STATION_ROOT=$root DUNVIK_TIME_DIVISOR=$divisor "$prog" "$root/d.log" > "$root/stderr" 2>&1 &
    pid=$!
    pids+=("$pid")
    while [ ! -p "$root/tmp/cpio_in" ]; do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    cat "$root/tmp/cpio_in" > /dev/null &
    pids+=("$!")
    while [ ! -p "$root/tmp/cpio_out" ]; do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    sleep 1000000 > "$root/tmp/cpio_out" &
    pids+=("$!")
    wait_count "$root/d.log" "$text" "$warm" "$pid" || { echo "$name: the broker ended" >&2; return 1; }
    r0=$(rss_kb "$pid")
    wait_count "$root/d.log" "$text" $((warm + n)) "$pid" || { echo "$name: the broker ended" >&2; return 1; }
    r1=$(rss_kb "$pid")
    kill "$pid" 2>/dev/null
    printf '%-14s %8d %12s %12s %10d %14.1f\n' "$name" "$n" "$r0 kB" "$r1 kB" $((r1 - r0)) \
        "$(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN { print (b - a) * 1024 / n }')"
}

# A CSMS of the test suite on a port of its own (CSMS_PORT); FLAP 1: it closes every link as soon
# as it is up. Its events are read on and on, so that it never waits for its reader.
csms() {  # NAME FLAP OPTIONS...
    local name=$1 flap=$2 event fields cmdfd outfd
    shift 2
    mkfifo "$work/$name.cmd" "$work/$name.out"
    /usr/bin/python3 "$src/tests/Dunvik/csms_peer.py" "$@" < "$work/$name.cmd" > "$work/$name.out" 2>&1 &
    pids+=("$!")
    exec {cmdfd}<> "$work/$name.cmd"
    exec {outfd}< "$work/$name.out"
    while read -r event fields <&"$outfd"; do
        [ "$event" = listening ] && break
    done
    local hex=${fields#port=}
    CSMS_PORT=
    while [ -n "$hex" ]; do  # the peer's fields are hex of their text
        CSMS_PORT+=$(printf "\\x${hex:0:2}")
        hex=${hex:2}
    done
    (while read -r event _ <&"$outfd"; do
        [ "$flap" = 1 ] && [ "$event" = connect ] && echo close >&"$cmdfd"
    done) &
    pids+=("$!")
}

c=$work/certs
row "ws refused" 0 "$(free_port)" "Connect with server error" "$count" || exit 1
row "wss refused" 1 "$(free_port)" "Connect with server error" "$count" || exit 1
csms badcert 0 --cert "$c/selfsigned.crt" --key "$c/selfsigned.key"
row "wss bad cert" 1 "$CSMS_PORT" "Connect with server error" "$count" || exit 1
csms flapping 1 --cert "$c/good.crt" --key "$c/good.key"
row "wss flapping" 1 "$CSMS_PORT" "Connect with server success." "$flaps" || exit 1
