#!/usr/bin/env bash
# Many failed connection attempts in a row, on the test clock (DUNVIK_TIME_DIVISOR), one broker per
# way of failing, all at once, each in a station tree of its own against loopback, with core files
# on (ulimit -c unlimited; the core lands in the tree when the kernel's core_pattern is "core"):
#   ws fin, wss fin          a CSMS that closes every connection as soon as it has accepted it
#   ws rst, wss rst          the same with a reset (SO_LINGER 0)
#   ws refused, wss refused  nothing listens on the CSMS's port
#   wss bad cert             a CSMS whose certificate another CA signed (a TLS handshake each)
#   ws hold, wss hold        a CSMS that accepts and then says nothing: the broker's deadline
#                            ends each attempt with its connection still held (only with -t)
# A row passes when its broker has made COUNT attempts, each ended in a "Connect with server
# error" line, and still runs, with no core file and no sanitizer report on its standard error.
# -r also makes the broker's library context anew for every attempt (the CA bundle's change time
# moves on all the time, so each attempt finds it changed), the path otherwise taken only when the
# library keeps an ended connection; -s 0 takes that path itself for every attempt whose connection
# the library still holds when it has ended (the hold rows: every attempt).
#
#   bench/dunvik/attempt_soak.sh [-b BUILD_DIR] [-n COUNT] [-d DIVISOR] [-o ROWS] [-t MS] [-s STEPS] [-r] [-k]
#     -b  build tree whose bin/Dunvik runs (default build; a sanitizer build works the same)
#     -n  failed attempts per row (default 20000)
#     -d  time divisor of the broker (default 300: an attempt every 10 ms)
#     -o  the rows to run, a comma-separated list of their names with "-" for the blank
#         (default all: ws-fin,ws-rst,ws-refused,wss-fin,wss-rst,wss-refused,wss-badcert)
#     -t  the broker's connection deadline in ms (DUNVIK_CONNECT_DEADLINE_MS; e.g. 100 for the hold rows)
#     -s  service steps the library gets to let an ended connection go (DUNVIK_END_CONNECTION_STEPS)
#     -r  the context made anew for every attempt (above)
#     -k  keep the work directory (logs)
# Not a test: it prints a table and ends with 0 when every row passed, 1 otherwise.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=build
count=20000
divisor=300
rows=ws-fin,ws-rst,ws-refused,wss-fin,wss-rst,wss-refused,wss-badcert
rebuild=0
keep=0
deadline=
steps=
if [ "${1:-}" = --help ]; then set -- -h; fi
while getopts "b:n:d:o:t:s:rkh" opt; do
    case $opt in
        b) build=$OPTARG ;;
        n) count=$OPTARG ;;
        d) divisor=$OPTARG ;;
        o) rows=$OPTARG ;;
        t) deadline=$OPTARG ;;
        s) steps=$OPTARG ;;
        r) rebuild=1 ;;
        k) keep=1 ;;
        h) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) exit 2 ;;
    esac
done
case $build in /*) ;; *) build=$src/$build ;; esac
prog=$build/bin/Dunvik
[ -x "$prog" ] || { echo "attempt_soak: no program $prog (build Dunvik first)" >&2; exit 1; }

work=$(mktemp -d /tmp/dunvik-soak.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    if [ "$keep" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
bash "$src/tests/Dunvik/make_certs.sh" "$work/certs" > "$work/certs.log" 2>&1 || { echo "attempt_soak: certificates failed" >&2; exit 1; }
c=$work/certs

# peer MODE [CERT KEY]: a CSMS on a free port of its own that ends every connection (fin, rst) or
# refuses the station in the TLS handshake (tls); prints the port on its first line.
peer() {
    /usr/bin/python3 -u -c '
import socket, ssl, struct, sys, threading
mode = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(128)
print(s.getsockname()[1], flush=True)
tls = None
if mode == "tls":
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
def handshake(conn):
    try:
        conn.settimeout(10)
        tls.wrap_socket(conn, server_side=True).close()
    except Exception:
        pass
    finally:
        conn.close()
while True:
    conn, _ = s.accept()
    if mode == "hold":
        threading.Timer(10, conn.close).start()
    elif mode == "rst":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    elif mode == "fin":
        conn.close()
    else:
        threading.Thread(target=handshake, args=(conn,), daemon=True).start()
' "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
lines() { local n; n=$(grep -c -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }

# start NAME SSL_ON PORT: one broker in its tree $work/NAME, its pid in $work/NAME/pid.
start() {
    local name=$1 ssl=$2 port=$3 root=$work/$1
    mkdir -p "$root/ubi/conf/ocpp" "$root/tmp" "$root/etc/ssl/certs/client" "$root/run"
    cp "$c/ca.crt" "$root/etc/ssl/certs/test-ca.pem"
    sed -e "s/^url = .*/url = localhost/" -e "s/^port = .*/port = $port/" -e "s/^ssl_on = .*/ssl_on = $ssl/" \
        "$src/config/Dunvik/config.ini" > "$root/ubi/conf/ocpp/config.ini"
    (
        cd "$root" || exit 1
        ulimit -c unlimited
        [ -n "$deadline" ] && export DUNVIK_CONNECT_DEADLINE_MS=$deadline
        [ -n "$steps" ] && export DUNVIK_END_CONNECTION_STEPS=$steps
        STATION_ROOT=$root DUNVIK_TIME_DIVISOR=$divisor exec "$prog" "$root/d.log" > "$root/stderr" 2>&1
    ) &
    echo $! > "$root/pid"
    pids+=("$!")
    local pid=$!
    while [ ! -p "$root/tmp/cpio_in" ]; do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
    cat "$root/tmp/cpio_in" > /dev/null &
    pids+=("$!")
    while [ ! -p "$root/tmp/cpio_out" ]; do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
    sleep 1000000 > "$root/tmp/cpio_out" &
    pids+=("$!")
    if [ "$rebuild" = 1 ]; then
        # Without TLS no bundle is built at start; the context reads one all the same when it is there.
        [ -e "$root/tmp/CSMSRootCA.crt" ] || cp "$c/ca.crt" "$root/tmp/CSMSRootCA.crt"
        # A change time that moves on: chmod to the same mode sets it (the content stays).
        (while kill -0 "$pid" 2>/dev/null; do chmod 0644 "$root/tmp/CSMSRootCA.crt" 2>/dev/null; sleep 0.005; done) &
        pids+=("$!")
    fi
}

declare -A peerport
for mode in fin rst hold; do
    exec {fd}< <(peer "$mode")
    pids+=("$!")
    read -r peerport[$mode] <&"$fd"
done
exec {fd}< <(peer tls "$c/wrongca.crt" "$c/wrongca.key")
pids+=("$!")
read -r peerport[tls] <&"$fd"

names=()
for r in ${rows//,/ }; do
    case $r in
        ws-fin) start "$r" 0 "${peerport[fin]}" ;;
        ws-rst) start "$r" 0 "${peerport[rst]}" ;;
        ws-refused) start "$r" 0 "$(free_port)" ;;
        wss-fin) start "$r" 1 "${peerport[fin]}" ;;
        wss-rst) start "$r" 1 "${peerport[rst]}" ;;
        wss-refused) start "$r" 1 "$(free_port)" ;;
        wss-badcert) start "$r" 1 "${peerport[tls]}" ;;
        ws-hold) start "$r" 0 "${peerport[hold]}" ;;
        wss-hold) start "$r" 1 "${peerport[hold]}" ;;
        *) echo "attempt_soak: no row $r" >&2; exit 2 ;;
    esac
    names+=("$r")
done

declare -A done_ status
left=${#names[@]}
t0=$(date +%s)
while [ "$left" -gt 0 ]; do
    sleep 2
    for r in "${names[@]}"; do
        [ -n "${done_[$r]:-}" ] && continue
        root=$work/$r
        pid=$(cat "$root/pid")
        n=$(lines "$root/d.log" "Connect with server error")
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            status[$r]="ENDED (status $?) after $n attempts"
            done_[$r]=$n
            left=$((left - 1))
        elif [ "$n" -ge "$count" ]; then
            status[$r]="runs"
            done_[$r]=$n
            kill "$pid" 2>/dev/null
            left=$((left - 1))
        fi
    done
done
t1=$(date +%s)

fail=0
printf '%-12s %8s %-36s %6s %10s %10s %s\n' row attempts broker cores sanitizer "made anew" reasons
for r in "${names[@]}"; do
    root=$work/$r
    cores=$(find "$root" -maxdepth 1 -name 'core*' | wc -l)
    san=$(grep -c "ERROR: AddressSanitizer\|ERROR: LeakSanitizer\|runtime error:" "$root/stderr" 2>/dev/null)
    anew=$(lines "$root/d.log" "the websocket context is made anew")
    reasons=$(tr -d '\r' < "$root/d.log" | sed -n 's/.*Connect with server error:\(.*\)\[websocket.cpp:[0-9]*\]$/\1/p' |
        sed 's/[0-9][0-9]* s)/N s)/' | sort | uniq -c | sort -rn | head -3 | awk '{$1=$1; print}' | paste -sd ';')
    printf '%-12s %8s %-36s %6s %10s %10s %s\n' "$r" "${done_[$r]}" "${status[$r]}" "$cores" "${san:-0}" "$anew" "$reasons"
    if [ "${status[$r]}" != runs ] || [ "$cores" != 0 ] || [ "${san:-0}" != 0 ]; then
        fail=1
        echo "--- $r: the log's last lines"
        tail -5 "$root/d.log"
        echo "--- $r: standard error's last lines"
        tail -20 "$root/stderr"
    fi
done
echo "($((t1 - t0)) s; divisor $divisor; deadline ${deadline:-default} ms; end steps ${steps:-default};" \
    "rebuild for every attempt: $([ "$rebuild" = 1 ] && echo yes || echo no))"
exit $fail
