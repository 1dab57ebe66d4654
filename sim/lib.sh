# shellcheck shell=bash
# The reusable set-up of the simulated charging station, sourced by sim/run, sim/soak and the
# benchmarks: the real secc in a network namespace of its own, the PLC modems and the cable in a
# second one, the vehicle (pev for SLAC, the test EV for the sessions) in a third:
#
#   [secc ns] plcA -- plcB [cable ns: modem simulator + IPv6 path] plcC -- plcD [ev ns]
#
# Needs root (namespaces, raw sockets), ip, pev, openssl, python3 and a build tree with secc,
# test-ev and plc_modem_sim. Every wait has a limit; sim_init installs an EXIT trap that stops
# every process started here, deletes the namespaces and the work directory (kept with SIM_KEEP=1).
#
# Functions (stable; each returns 0 on success, non-zero otherwise, and prints only errors):
#   sim_init BUILD_DIR         find the programs and tools, make the work directory (and the
#                              memory folder of the pilot's files), set the trap
#   sim_setup                  namespaces, links, station root, certificates, modem simulator,
#                              IPv6 cable
#   sim_memory_dir             prints a folder on a memory file system (tmpfs) that may be
#                              written: $TMPDIR, /dev/shm or /run/shm, the first that is one;
#                              returns 1 when the machine has none
#   sim_write_config FILE ENERGY MODES
#                              the sample secc.ini with this run's interface, energy (DC/AC) and
#                              transfer modes ("DC_core,DC_extended")
#   sim_start_secc CONFIG LABEL [ADAPTER [ARGS...]]
#                              start secc -c CONFIG -p ADAPTER (default d) -Dl 6 with its log in
#                              $SIM_WORK/secc-LABEL.log; waits until its adapter runs and the
#                              modem holds the first key (30 s each)
#   sim_stop_secc              SIGTERM, then SIGKILL after 5 s
#   sim_secc_alive             secc still runs
#   sim_secc_seen_since N RE   secc's log after its line N holds the extended regex RE
#   sim_secc_lines             the number of lines of secc's log so far
#   sim_set_cp VOLTS           the CP level the station's ADC reads (12 A, 9 B, 6 C, 0 E/F)
#   sim_plug_in_and_match LABEL
#                              CP 9 V and SLAC with pev (log $SIM_WORK/pev-LABEL.log); waits up
#                              to 45 s for the station's match and the EV's link; sets
#                              SIM_PLUG_FROM (secc's log lines before the plug-in). Returns 2 when
#                              the station matched but its SDP window ran out before the test went
#                              on (sim_sdp_window_passed)
#   sim_sdp_window_passed FROM secc's log after line FROM shows a match and then, without an SDP
#                              request in between, the station's SDP time-out at least 15 s after
#                              it: the test came too late (a busy machine), not a station fault
#   sim_plug_out               CP 12 V; waits up to 30 s for the plug-out and the new network key after it
#   sim_run_ev LABEL ARGS...   the test EV in the EV namespace on plcD with the station's root and
#                              the CP file; after each S2 change it waits for secc's log to show
#                              the new pilot state (limit: SIM_EV_TIMEOUT seconds, default 90); output
#                              in $SIM_WORK/ev-LABEL.log; sets SIM_EV_OUT, SIM_EV_MSGS (messages
#                              exchanged), SIM_EV_SESSION_ID
#   sim_wait_session_end       after sim_run_ev: waits up to 30 s until the station has let the
#                              session go (it ends 1.5 s after SessionStop Terminate; a plug-in
#                              before that gets its SLAC only once the session has left)
#   sim_start_bg LOG NS CMD... a background process in namespace NS with STATION_ROOT set; its pid
#                              in SIM_LAST_PID and $SIM_WORK/pids ("PID START CMD..." lines,
#                              START as sim_pid_start gives it), stopped by the trap
#   sim_pid_start PID          the start time of process PID (clock ticks after boot), which tells
#                              it from a later process given the same id; nothing when it is gone
#   sim_stop_pid PID           SIGTERM, then SIGKILL after 5 s
#   sim_in_ns NS CMD...        run a command in a namespace
#   sim_wait_for MS CMD...     retry CMD every 50 ms until it succeeds, at most MS milliseconds
#   sim_now_ms                 milliseconds since the epoch
#   sim_usage SCRIPT           prints the script's leading comment block (its help)
#   sim_want_help SCRIPT ARGS...
#                              prints the help and returns 0 when -h or --help is among ARGS
#   sim_refuse_long_option NAME VALUE_OPTIONS ARGS...
#                              names a long option other than --help and returns 1
#   sim_cleanup                what the trap runs (calls sim_on_exit first when the caller
#                              defines it)
#   sim_test_can_run WHY       for the tests of the simulation: prints "skipped: ..." and returns
#                              77 in a cross build under emulation (WHY: why the test needs the
#                              programs natively), without root, or without ip, pev, openssl or
#                              python3
#   sim_test_station BUILD_DIR LABEL
#                              for the tests of the simulation: sim_init, sim_setup, a DC
#                              $SIM_WORK/secc.ini, a modem reset that takes 500 ms as a real
#                              modem's does, secc started (its log secc-LABEL.log)
#   sim_modem_lines            the number of lines in the modem simulator's log
#   sim_modem_nids SIDE [A [B]]
#                              the keys (NIDs) that the modem of SIDE (ev or station) took after
#                              line A (default 0) and up to line B (default: the end) of the
#                              modem simulator's log, in order
#   sim_secc_line_ms N RE      the milliseconds of the day in the stamp of the first line of
#                              secc's log after line N that holds RE; nothing when none does
#
# Variables after sim_init / sim_setup: SIM_SRC (source tree), SIM_BUILD, SIM_SECC, SIM_TESTEV,
# SIM_MODEM, SIM_WORK (work directory), SIM_ROOT (STATION_ROOT of secc), SIM_CERT (certificates),
# SIM_PILOT_DIR (where $SIM_ROOT/sys, the pilot's files, lives: a folder on a memory file system
# that $SIM_ROOT/sys links to; empty when the machine has none and they stay on the disk),
# SIM_ADC (the CP ADC file), SIM_NS_SECC / SIM_NS_CABLE / SIM_NS_EV (namespaces), SIM_SECC_IF
# (plcA), SIM_EV_IF (plcD), SIM_LINK_FILE (1 while both modems share a key), SIM_SECC_PID (0 when
# not running), SIM_SECC_LOG.

SIM_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIM_SECC_IF=plcA
SIM_EV_IF=plcD
SIM_SECC_PID=0
SIM_SECC_LOG=/dev/null
SIM_PIDS=()
SIM_KEEP=${SIM_KEEP:-0}
SIM_WORK=""
SIM_PILOT_DIR=""

sim_now_ms() { date +%s%3N; }
# Field 22 of /proc/PID/stat; the command name before it (field 2, in brackets) may hold blanks.
sim_pid_start() { sed -n 's/^.*) //p' "/proc/$1/stat" 2>/dev/null | awk '{ print $20 }'; }

sim_usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$1"; }
sim_want_help() {
    local script=$1 a; shift
    for a in "$@"; do
        case $a in -h|--help) sim_usage "$script"; return 0 ;; esac
    done
    return 1
}

# getopts takes "--bogus" for the option "-": refuse a long option by its whole name first.
#   sim_refuse_long_option NAME VALUE_OPTIONS ARGS...   (VALUE_OPTIONS: the letters that take a value)
# Prints "NAME: unknown option --bogus (see -h)" and returns 1 for the first one among ARGS.
sim_refuse_long_option() {
    local name=$1 takes=$2 a skip=0; shift 2
    for a in "$@"; do
        if [ "$skip" = 1 ]; then skip=0; continue; fi
        case $a in
            --) return 0 ;;
            --?*) echo "$name: unknown option $a (see -h)" >&2; return 1 ;;
            -?) case $takes in *"${a#-}"*) skip=1 ;; esac ;;
        esac
    done
    return 0
}

sim_wait_for() {
    local limit=$1; shift
    local until=$(( $(sim_now_ms) + limit ))
    while ! "$@"; do
        [ "$(sim_now_ms)" -ge "$until" ] && return 1
        sleep 0.05
    done
}

sim_in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

sim_memory_dir() {
    local d
    for d in "${TMPDIR:-}" /dev/shm /run/shm; do
        if [ -n "$d" ] && [ -d "$d" ] && [ -w "$d" ]; then
            case $(stat -f -c %T "$d" 2>/dev/null) in
                tmpfs|ramfs) printf '%s\n' "$d"; return 0 ;;
            esac
        fi
    done
    return 1
}

sim_find_prog() {  # name: the first executable of that name in the build tree
    find "$SIM_BUILD" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1
}

sim_init() {
    SIM_BUILD=$1
    if [ "$(id -u)" -ne 0 ]; then
        echo "sim: must run as root (it creates network namespaces and raw sockets)" >&2
        return 1
    fi
    SIM_SECC=$SIM_BUILD/bin/secc
    [ -x "$SIM_SECC" ] || SIM_SECC=$(sim_find_prog secc)
    SIM_TESTEV=$(sim_find_prog test-ev)
    SIM_MODEM=$(sim_find_prog plc_modem_sim)
    local missing="" tool
    [ -n "$SIM_SECC" ] && [ -x "$SIM_SECC" ] || missing="$missing secc"
    [ -n "$SIM_TESTEV" ] || missing="$missing test-ev"
    [ -n "$SIM_MODEM" ] || missing="$missing plc_modem_sim"
    for tool in ip pev openssl python3; do
        command -v "$tool" >/dev/null || missing="$missing $tool"
    done
    if [ -n "$missing" ]; then
        echo "sim: missing:$missing (build dir: $SIM_BUILD; scripts/simulate installs and builds)" >&2
        return 1
    fi
    SIM_NS_SECC=sim-secc-$$
    SIM_NS_CABLE=sim-cable-$$
    SIM_NS_EV=sim-ev-$$
    SIM_WORK=$(mktemp -d /tmp/station-sim.XXXXXX) || return 1
    SIM_ROOT=$SIM_WORK/root
    # The adapter's thread opens and closes the pilot's files (ADC, PWM, GPIO) on every turn; on
    # the board they are sysfs files, beside a busy disk such a call can wait for a second. They
    # go to a memory file system when the machine has one, else they stay on the disk.
    local mem
    SIM_PILOT_DIR=""
    if mem=$(sim_memory_dir); then
        SIM_PILOT_DIR=$(mktemp -d "$mem/station-sim-pilot.XXXXXX") || SIM_PILOT_DIR=""
    fi
    SIM_CERT=$SIM_ROOT/ubi/conf/secc/cert
    SIM_ADC=$SIM_ROOT/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw
    SIM_LINK_FILE=$SIM_WORK/plc-link
    trap sim_cleanup EXIT
    trap 'exit 130' INT TERM
}

sim_stop_pid() {
    local p=$1
    kill "$p" 2>/dev/null
    for _ in $(seq 1 25); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    return 0
}

sim_cleanup() {
    local p ns
    if declare -F sim_on_exit >/dev/null; then sim_on_exit; fi
    for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${SIM_PIDS[@]}"; do sim_stop_pid "$p"; done
    SIM_PIDS=()
    for ns in "${SIM_NS_EV:-}" "${SIM_NS_CABLE:-}" "${SIM_NS_SECC:-}"; do
        [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done
    if [ -n "$SIM_PILOT_DIR" ] && [ -d "$SIM_PILOT_DIR" ]; then
        # A kept work directory keeps the pilot's files in the place of the link.
        if [ "$SIM_KEEP" = 1 ] && [ -L "$SIM_ROOT/sys" ]; then
            rm -f "$SIM_ROOT/sys" && cp -a "$SIM_PILOT_DIR" "$SIM_ROOT/sys"
        fi
        rm -rf "$SIM_PILOT_DIR"
    fi
    if [ -n "$SIM_WORK" ] && [ -d "$SIM_WORK" ]; then
        if [ "$SIM_KEEP" = 1 ]; then echo "work directory kept: $SIM_WORK"; else rm -rf "$SIM_WORK"; fi
    fi
}

sim_start_bg() {
    local log=$1 ns=$2; shift 2
    ip netns exec "$ns" env STATION_ROOT="$SIM_ROOT" "$@" > "$log" 2>&1 &
    SIM_LAST_PID=$!
    SIM_PIDS+=("$SIM_LAST_PID")
    local start
    start=$(sim_pid_start "$SIM_LAST_PID")
    echo "$SIM_LAST_PID ${start:--} $*" >> "$SIM_WORK/pids"  # -: gone already
}

sim_set_cp() {  # the adapter reads volts = raw * 12.8304 / 4095 + 0.425
    local raw
    raw=$(awk -v v="$1" 'BEGIN { r = (v <= 0.425) ? 0 : int((v - 0.425) * 4095 / 12.8304 + 0.5); print r }')
    echo "$raw" > "$SIM_ADC.new" && mv "$SIM_ADC.new" "$SIM_ADC"
}

# The station root: CP hardware files, a plctool stand-in and the link script, which reports what
# the modem simulator says of the link (exit 1: link, 0: none, 2: unknown). The stand-in's modem
# reset (-T) takes the milliseconds written in $SIM_ROOT/plctool-reset-ms, when that file exists,
# as a real modem's reset takes its time (none by default). The hardware files (sys/) are in
# $SIM_PILOT_DIR when sim_init found a memory file system.
sim_make_root() {
    local d
    mkdir -p "$SIM_ROOT" || return 1
    if [ -n "$SIM_PILOT_DIR" ] && [ ! -L "$SIM_ROOT/sys" ]; then
        ln -s "$SIM_PILOT_DIR" "$SIM_ROOT/sys" || return 1
    fi
    for d in "sys/bus/platform/devices/2198000.adc/iio:device0" sys/class/pwm/pwmchip0/pwm0 \
             sys/class/pwm/pwmchip1/pwm0 sys/devices/platform/leds/leds/led-err sys/class/gpio/gpio0 \
             ubi/local/bin/open-plc ubi/local/apps/secc ubi/conf/secc/cert; do
        mkdir -p "$SIM_ROOT/$d" || return 1
    done
    cat > "$SIM_ROOT/ubi/local/bin/open-plc/plctool" <<'EOF'
#!/bin/sh
echo "$PLC $*" >> "$STATION_ROOT/plctool.log"
if [ "$1" = -T ] && [ -s "$STATION_ROOT/plctool-reset-ms" ]; then
    sleep "$(awk '{ printf "%.3f", $1 / 1000; exit }' "$STATION_ROOT/plctool-reset-ms")"
fi
exit 0
EOF
    cat > "$SIM_ROOT/ubi/local/apps/secc/plc_check.sh" <<EOF
#!/bin/sh
case "\$(cat '$SIM_LINK_FILE' 2>/dev/null)" in
    1) exit 1 ;;
    0) exit 0 ;;
    *) exit 2 ;;
esac
EOF
    chmod 755 "$SIM_ROOT/ubi/local/bin/open-plc/plctool" "$SIM_ROOT/ubi/local/apps/secc/plc_check.sh"
    sim_set_cp 12
}

# TLS: a root, a CPO sub-CA and the station's certificate (P-256).
sim_make_certs() {
    local c=$SIM_CERT
    openssl ecparam -name prime256v1 -genkey -noout -out "$c/root_key.pem" &&
    openssl req -x509 -new -key "$c/root_key.pem" -subj "/CN=Sim V2G Root/O=Sim" -days 3650 \
        -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$c/v2g_root.pem" &&
    openssl ecparam -name prime256v1 -genkey -noout -out "$c/sub_key.pem" &&
    openssl req -new -key "$c/sub_key.pem" -subj "/CN=Sim CPO Sub-CA/O=Sim" -out "$c/sub.csr" &&
    printf 'basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$c/sub.ext" &&
    openssl x509 -req -in "$c/sub.csr" -CA "$c/v2g_root.pem" -CAkey "$c/root_key.pem" -CAcreateserial \
        -days 3650 -extfile "$c/sub.ext" -out "$c/cpo_chain.pem" &&
    openssl ecparam -name prime256v1 -genkey -noout -out "$c/secc_key.pem" &&
    openssl req -new -key "$c/secc_key.pem" -subj "/CN=DEABCE0000001/O=Sim" -out "$c/secc.csr" &&
    printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,keyAgreement\n' > "$c/secc.ext" &&
    openssl x509 -req -in "$c/secc.csr" -CA "$c/cpo_chain.pem" -CAkey "$c/sub_key.pem" -CAcreateserial \
        -days 365 -extfile "$c/secc.ext" -out "$c/secc_cert.pem" &&
    cp "$c/v2g_root.pem" "$c/oem_root.pem" &&
    cp "$c/v2g_root.pem" "$SIM_ROOT/ubi/conf/secc/PKI-1_CRT_V2G_ROOT_VALID.pem" &&
    chmod 600 "$c"/*_key.pem
}

sim_has_ll() {  # ns if: the interface has a usable link-local address
    sim_in_ns "$1" ip -6 addr show dev "$2" scope link 2>/dev/null | grep -q 'inet6 fe80' &&
        ! sim_in_ns "$1" ip -6 addr show dev "$2" 2>/dev/null | grep -q tentative
}

sim_make_net() {
    local ns
    for ns in "$SIM_NS_SECC" "$SIM_NS_CABLE" "$SIM_NS_EV"; do
        ip netns add "$ns" || return 1
        sim_in_ns "$ns" ip link set lo up
        sim_in_ns "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0
    done
    sim_in_ns "$SIM_NS_CABLE" ip link add plcA address 02:00:00:00:00:0a type veth peer name plcB address 02:00:00:00:00:0b || return 1
    sim_in_ns "$SIM_NS_CABLE" ip link add plcD address 02:00:00:00:00:0d type veth peer name plcC address 02:00:00:00:00:0c || return 1
    sim_in_ns "$SIM_NS_CABLE" ip link set plcA netns "$SIM_NS_SECC" || return 1
    sim_in_ns "$SIM_NS_CABLE" ip link set plcD netns "$SIM_NS_EV" || return 1
    sim_in_ns "$SIM_NS_SECC" sysctl -qw net.ipv6.conf.plcA.accept_dad=0
    sim_in_ns "$SIM_NS_EV" sysctl -qw net.ipv6.conf.plcD.accept_dad=0
    # The cable's own ends carry frames, they are no hosts.
    sim_in_ns "$SIM_NS_CABLE" sysctl -qw net.ipv6.conf.plcB.disable_ipv6=1 net.ipv6.conf.plcC.disable_ipv6=1
    sim_in_ns "$SIM_NS_CABLE" ip link set plcB up && sim_in_ns "$SIM_NS_CABLE" ip link set plcC up &&
        sim_in_ns "$SIM_NS_SECC" ip link set plcA up && sim_in_ns "$SIM_NS_EV" ip link set plcD up || return 1
    sim_wait_for 30000 sim_has_ll "$SIM_NS_SECC" plcA && sim_wait_for 30000 sim_has_ll "$SIM_NS_EV" plcD
}

sim_setup() {
    sim_make_root || { echo "sim: cannot make the station root" >&2; return 1; }
    sim_make_net || { echo "sim: cannot make the namespaces and links" >&2; return 1; }
    sim_make_certs > "$SIM_WORK/openssl.log" 2>&1 || { echo "sim: cannot make the certificates" >&2; return 1; }
    sim_start_bg "$SIM_WORK/modem.log" "$SIM_NS_CABLE" "$SIM_MODEM" plcB plcC --link-file "$SIM_LINK_FILE"
    sim_start_bg "$SIM_WORK/cable.log" "$SIM_NS_CABLE" python3 "$SIM_SRC/sim/ipv6_cable.py" plcB plcC
    sim_wait_for 30000 test -s "$SIM_LINK_FILE" || { echo "sim: the modem simulator did not start" >&2; return 1; }
    sim_wait_for 60000 grep -qx ready "$SIM_WORK/cable.log" || { echo "sim: the IPv6 cable did not start" >&2; return 1; }
}

sim_write_config() {
    sed -e "s|^network.interface=.*|network.interface=$SIM_SECC_IF|" \
        -e "s|^energy=.*|energy=$2|" \
        -e "s|^TransferMode=.*|TransferMode=$3|" \
        "$SIM_SRC/config/secc.ini" > "$1" && chmod 600 "$1"
}

sim_secc_alive() { [ "$SIM_SECC_PID" -gt 0 ] && kill -0 "$SIM_SECC_PID" 2>/dev/null; }
sim_secc_lines() { wc -l < "$SIM_SECC_LOG"; }
sim_secc_seen_since() { tail -n +$(( $1 + 1 )) "$SIM_SECC_LOG" | grep -qE "$2"; }
# True once the log holds the pattern, or at once when secc has ended.
sim_secc_seen_or_gone() { ! sim_secc_alive || grep -qE "$1" "$SIM_SECC_LOG"; }

sim_start_secc() {
    local config=$1 label=$2 adapter=${3:-d}
    shift 2; [ $# -gt 0 ] && shift
    SIM_SECC_LOG=$SIM_WORK/secc-$label.log
    sim_start_bg "$SIM_SECC_LOG" "$SIM_NS_SECC" "$SIM_SECC" -c "$config" -p "$adapter" -Dl 6 "$@"
    SIM_SECC_PID=$SIM_LAST_PID
    # Ready once the adapter runs and its SLAC controller has set the first key.
    sim_wait_for 30000 sim_secc_seen_or_gone "evse type" &&
        sim_wait_for 30000 sim_secc_seen_or_gone "Set Key Ok|New NMK" &&
        sim_secc_alive
}

sim_stop_secc() {
    [ "$SIM_SECC_PID" -gt 0 ] && sim_stop_pid "$SIM_SECC_PID"
    SIM_SECC_PID=0
    return 0
}

sim_plug_in_and_match() {
    local from rc=0 pev
    from=$(sim_secc_lines)
    SIM_PLUG_FROM=$from
    # pev's profile of the SLAC tests, but pev stays matched until it is stopped: with its own
    # charge time (2 s) it would go back to its own key by itself, and a test that reached its
    # link check later than that (a busy machine) would see the link gone.
    [ -s "$SIM_WORK/pev.ini" ] ||
        sed 's/^charge time = .*/charge time = 86400/' "$SIM_SRC/tests/secc/plc_slac/pev.ini" > "$SIM_WORK/pev.ini" ||
        return 1
    sim_start_bg "$SIM_WORK/pev-$1.log" "$SIM_NS_EV" pev -i "$SIM_EV_IF" -p "$SIM_WORK/pev.ini" -t 1000
    pev=$SIM_LAST_PID
    sim_set_cp 9
    # The station holds 4 s after plug-in, then 5 % PWM and the match (it answers the vehicle's
    # first request for 50 s); the EV's modem then joins the network with the key it was handed.
    # The station reports the match once it sees the link; from then on it waits 17 s for SDP and
    # the data connection, then drops the link. A test starved by a busy machine can reach the
    # link check only after that: sim_sdp_window_passed tells it from a station fault.
    if ! sim_wait_for 45000 sim_secc_seen_since "$from" ' SLAC: (Success|Match)'; then
        rc=1
    elif ! sim_wait_for 15000 grep -qx 1 "$SIM_LINK_FILE"; then
        rc=1
        sim_sdp_window_passed "$from" && rc=2
    fi
    sim_stop_pid "$pev"
    return $rc
}

sim_sdp_window_passed() {
    tail -n +$(( $1 + 1 )) "$SIM_SECC_LOG" | awk '
        function ms(line,   a) {
            if (!match(line, /[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]/)) return -1
            split(substr(line, RSTART, RLENGTH), a, /[:.]/)
            return ((a[1] * 60 + a[2]) * 60 + a[3]) * 1000 + a[4]
        }
        !m && / SLAC: (Success|Match)/ { m = ms($0); next }
        m && /SDP Request port|New Session:/ { exit }
        m && /After SLAC, SDP Reqest Timeout/ {
            d = ms($0) - m; if (d < 0) d += 86400000
            late = m >= 0 && d >= 15000; exit
        }
        END { exit !late }'
}

sim_plug_out() {
    local from
    from=$(sim_secc_lines)
    sim_set_cp 12
    # The key that counts is the one after the plug-out: the end of a session may renew the key
    # too, just before or after the pilot moves.
    sim_wait_for 30000 sim_secc_seen_since "$from" 'Plug Out\.' || return 1
    from=$(grep -n 'Plug Out\.' "$SIM_SECC_LOG" | tail -n 1 | cut -d: -f1)
    sim_wait_for 30000 sim_secc_seen_since "${from:-0}" 'Set Key Ok|New NMK'
}

sim_run_ev() {
    local label=$1 rc; shift
    SIM_EV_OUT=$SIM_WORK/ev-$label.log
    SIM_EV_FROM=$(sim_secc_lines)
    timeout "${SIM_EV_TIMEOUT:-90}" ip netns exec "$SIM_NS_EV" "$SIM_TESTEV" -i "$SIM_EV_IF" --root "$SIM_CERT/v2g_root.pem" \
        --cp-file "$SIM_ADC" --cp-log "$SIM_SECC_LOG" "$@" > "$SIM_EV_OUT" 2>&1
    rc=$?
    SIM_EV_SESSION_ID=$(sed -n 's/.*SessionID \([0-9A-Fa-f]*\)).*/\1/p' "$SIM_EV_OUT" | head -n 1)
    SIM_EV_MSGS=$(sed -n 's/^ *\([0-9][0-9]*\) messages,.*/\1/p' "$SIM_EV_OUT" | tail -n 1)
    SIM_EV_MSGS=${SIM_EV_MSGS:-0}
    return $rc
}

sim_wait_session_end() { sim_wait_for 30000 sim_secc_seen_since "${SIM_EV_FROM:-0}" "unRegister session"; }

sim_test_can_run() {
    if [ -n "${STATION_EMULATOR:-}" ]; then echo "skipped: cross build under emulation: $1"; return 77; fi
    if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; return 77; fi
    local tool
    for tool in ip pev openssl python3; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; return 77; }
    done
}

sim_test_station() {
    sim_init "$1" || return 1
    sim_setup || return 1
    sim_write_config "$SIM_WORK/secc.ini" DC "DC_core,DC_extended" || return 1
    echo 500 > "$SIM_ROOT/plctool-reset-ms" || return 1
    sim_start_secc "$SIM_WORK/secc.ini" "$2" || { echo "FAILED: secc did not start" >&2; return 1; }
}

sim_modem_lines() { wc -l < "$SIM_WORK/modem.log"; }
sim_modem_nids() {
    local b=${3:-$(sim_modem_lines)}
    sed -n "$((${2:-0} + 1)),${b}p" "$SIM_WORK/modem.log" | sed -n "s/^$1 NID \([0-9A-F:]*\)\$/\1/p"
}
sim_secc_line_ms() {
    tail -n +"$(($1 + 1))" "$SIM_SECC_LOG" | grep -m 1 -E "$2" |
        sed -n 's/.*\([0-9][0-9]\):\([0-9][0-9]\):\([0-9][0-9]\)\.\([0-9][0-9][0-9]\).*/\1 \2 \3 \4/p' |
        awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4; exit }'
}
