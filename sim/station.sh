# shellcheck shell=bash
# The rest of the station beside secc, sourced by sim/run after sim/lib.sh: every program runs as
# on the board, below the simulation's one station root ($SIM_ROOT) and in the station's network
# namespace, each against a simulated peer that speaks its real protocol:
#
#   dbus-daemon    a private bus with the station's policy file (config/dbus/station.conf)
#   Pellmar        the power board played by tests/sim/power_board.py on a socat pseudo-terminal,
#                  its Modbus TCP slave on $ST_MODBUS_PORT for mbpoll,
#                  an SDM120 energy meter (tests/sim/meter_rtu.py, Modbus RTU) on its RS-485 line
#                  and a KQ card reader (tests/sim/card_reader.py) on its card-reader line
#   OCPP client    tests/sim/ocpp_standin.py (a neighbouring service, not part of this system)
#   Dunvik         the CSMS tests/sim/csms/csms.js (npm ocpp-rpc) over TLS on loopback
#   network        a stub platform restart script that records its runs
#   Rostell        the LTE modem played by tests/cellular/modem_sim.py on a pseudo-terminal
#
# Functions (each returns 0 on success and prints only errors):
#   st_init                 finds the programs and tools; prints what is missing, returns 1 then
#   st_start                starts all of the above; 1 when one does not come up (ST_WHY says which)
#   st_csms CMD...          a command line for the CSMS (call ACTION JSON | close)
#   st_board CMD...         a command line for the power board (meter GUN ENERGY | send CMD HEX)
#   st_card CMD...          a command line for the card reader (tap UID-HEX MS)
#   st_wait_meter_read      waits until Pellmar has read the energy meter and backed it up
#   st_seen FILE RE [FROM]  FILE (after its line FROM) holds the extended regex RE
#   st_lines FILE           the number of lines of FILE
#   st_frame CODE [HEX]     a station D-Bus frame FF 6A A6 for busctl: "ay N b0 b1 ..."
#   st_call NAME CODE [HEX] busctl call of org.evstation.NAME's Message; its answer on stdout
#   st_mbpoll ARGS... HOST  mbpoll against the station's Modbus TCP slave (in its namespace; the
#                           station's LAN address is $ST_LAN_IP)
#
# Logs and peers' event lines (all in $SIM_WORK): bus.log, pellmar.log, board.log (rx/tx of the
# board), syslog.log (the log_send lines of Pellmar and network), meter.log (the meter's requests), card.log (probes, cards on and off), standin.log (the OCPP stand-in's steps), csms.log (connect/call/result/disconnect),
# dunvik.log, network.log, rostell.log, modem.log (every AT command the modem read).

ST_WHY=""
ST_MODBUS_PORT=15502  # the station's Modbus TCP port (in the station's own network namespace)
# The system interpreter when there is one: the D-Bus modules are Debian's.
ST_PY=python3
[ -x /usr/bin/python3 ] && ST_PY=/usr/bin/python3

st_init() {
    local missing="" p
    ST_PELLMAR=$(sim_find_prog Pellmar)
    ST_DUNVIK=$(sim_find_prog Dunvik)
    ST_NETWORK=$(sim_find_prog network)
    ST_ROSTELL=$(sim_find_prog Rostell)
    [ -n "$ST_PELLMAR" ] || missing="$missing Pellmar"
    [ -n "$ST_DUNVIK" ] || missing="$missing Dunvik"
    [ -n "$ST_NETWORK" ] || missing="$missing network"
    [ -n "$ST_ROSTELL" ] || missing="$missing Rostell"
    for p in dbus-daemon busctl socat node mbpoll; do
        command -v "$p" >/dev/null || missing="$missing $p"
    done
    [ -d "$SIM_SRC/tests/sim/csms/node_modules/ocpp-rpc" ] ||
        missing="$missing ocpp-rpc(npm ci --prefix tests/sim/csms)"
    "$ST_PY" -c 'import dbus, gi' 2>/dev/null || missing="$missing python3-dbus/python3-gi"
    if [ -n "$missing" ]; then
        echo "station: missing:$missing" >&2
        return 1
    fi
}

st_lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
st_seen() { tail -n +$(( ${3:-0} + 1 )) "$1" 2>/dev/null | grep -qE "$2"; }
st_csms() { echo "$*" >&7; }
st_board() { echo "$*" > "$SIM_WORK/board.ctl"; }
st_card() { echo "$*" > "$SIM_WORK/card.ctl"; }
st_alive() { kill -0 "$1" 2>/dev/null; }
# Pellmar has read the SDM120's energy and backed it up: from then on the board's meter messages
# carry the meter's energy. (The meter runs on a Python peer, slow to start on a busy machine.)
st_wait_meter_read() {
    sim_wait_for 60000 st_seen "$SIM_WORK/meter.log" '^read 0156 2$' ||
        { ST_WHY="the SDM120 was never asked for its energy"; return 1; }
    sim_wait_for 60000 test -s "$SIM_ROOT/ubi/conf/pellmar/meter_copy.bak" ||
        { ST_WHY="no energy backup (meter_copy.bak) was written"; return 1; }
}
st_mbpoll() { timeout 30 ip netns exec "$SIM_NS_SECC" mbpoll -m tcp -p "$ST_MODBUS_PORT" -o 5 -0 -1 "$@"; }

st_frame() {
    "$ST_PY" - "$1" "${2:-}" <<'EOF'
import sys
code, data = int(sys.argv[1], 16), bytes.fromhex(sys.argv[2])
body = bytes([0, 1, (len(data) + 4) >> 8, (len(data) + 4) & 0xFF, code >> 8, code & 0xFF]) + data
crc = 0xFFFF
for b in body:
    crc ^= b
    for _ in range(8):
        crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
f = b"\xFF\x6A\xA6" + body + bytes([crc >> 8, crc & 0xFF])
print("ay", len(f), *f)
EOF
}

st_call() {
    local name=$1 frame
    # shellcheck disable=SC2086
    frame=$(st_frame "$2" "${3:-}") || return 1
    # shellcheck disable=SC2086
    timeout 30 busctl --address="$ST_BUS" call "org.evstation.$name" "/org/evstation/$name" \
        "org.evstation.$name" Message $frame
}

# The bus: system-bus rules (nothing may own or call unless a policy allows it) plus the station's
# policy file, as on the board.
st_start_bus() {
    local d=$SIM_WORK/bus
    mkdir -p "$d" || return 1
    cat > "$d/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$d/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>$SIM_SRC/config/dbus/station.conf</include>
</busconfig>
EOF
    ST_BUS=unix:path=$d/socket
    # The station's syslog (the platform layer's log_send lines of Pellmar and network).
    mkdir -p "$SIM_ROOT/dev" || return 1
    sim_start_bg "$SIM_WORK/syslog-sink.log" "$SIM_NS_SECC" "$ST_PY" -u "$SIM_SRC/tests/sim/log_sink.py" \
        "$SIM_ROOT/dev/log" "$SIM_WORK/syslog.log"
    sim_wait_for 60000 test -S "$SIM_ROOT/dev/log" || return 1
    sim_start_bg "$SIM_WORK/bus.log" "$SIM_NS_SECC" dbus-daemon --nofork --nopidfile --nosyslog \
        --config-file="$d/bus.conf"
    sim_wait_for 60000 test -S "$d/socket"
}
st_on_bus() { busctl --address="$ST_BUS" list --no-legend 2>/dev/null | grep -q "^org\.evstation\.$1 "; }
st_bg() {  # log cmd...: a station program, on the station's bus
    local log=$1; shift
    sim_start_bg "$log" "$SIM_NS_SECC" env DBUS_SYSTEM_BUS_ADDRESS="$ST_BUS" "$@"
}

st_start_standin() {
    st_bg "$SIM_WORK/standin.log" "$ST_PY" -u "$SIM_SRC/tests/sim/ocpp_standin.py" --address "$ST_BUS" --root "$SIM_ROOT"
    ST_STANDIN_PID=$SIM_LAST_PID
    sim_wait_for 60000 st_on_bus OCPP
}

# A peer on its side of a pseudo-terminal pair whose other end is the station's DEV.
st_line() {  # name dev: socat joins $SIM_ROOT/DEV and $SIM_WORK/NAME-pty
    sim_start_bg "$SIM_WORK/$1-socat.log" "$SIM_NS_SECC" socat -d -d \
        "pty,raw,echo=0,link=$SIM_ROOT/$2" "pty,raw,echo=0,link=$SIM_WORK/$1-pty"
    sim_wait_for 60000 test -e "$SIM_ROOT/$2" && sim_wait_for 60000 test -e "$SIM_WORK/$1-pty"
}

st_start_pellmar() {
    mkdir -p "$SIM_ROOT/dev" "$SIM_ROOT/ubi/local/apps/pellmar" || return 1
    # The sample configuration with an SDM120 energy meter on the RS-485 line.
    "$ST_PY" -c 'import json, sys
cnf = json.load(open(sys.argv[1]))
cnf["MeterType"] = 1
json.dump(cnf, open(sys.argv[2], "w"), indent="\t")' \
        "$SIM_SRC/config/userCnf.json" "$SIM_ROOT/ubi/local/apps/pellmar/userCnf.json" || return 1
    st_line meter dev/ttymxc3 || return 1
    sim_start_bg "$SIM_WORK/meter.log" "$SIM_NS_SECC" "$ST_PY" -u "$SIM_SRC/tests/sim/meter_rtu.py" \
        --port "$SIM_WORK/meter-pty" --energy 1500.25
    mkfifo "$SIM_WORK/card.ctl" || return 1
    st_line card dev/ttymxc6 || return 1
    sim_start_bg "$SIM_WORK/card.log" "$SIM_NS_SECC" "$ST_PY" -u "$SIM_SRC/tests/sim/card_reader.py" \
        --port "$SIM_WORK/card-pty" --control "$SIM_WORK/card.ctl"
    sim_wait_for 60000 st_seen "$SIM_WORK/meter.log" '^ready' && sim_wait_for 60000 st_seen "$SIM_WORK/card.log" '^ready' ||
        return 1
    # The Modbus TCP slave in its first map's mode on a port of the simulation's own.
    mkdir -p "$SIM_ROOT/ubi/conf/modbus" || return 1
    printf '{\n\t"port":\t%d,\n\t"enable":\t1,\n\t"yld_safeCurrent":\t6,\n\t"hwb_safeCurrent":\t6\n}\n' "$ST_MODBUS_PORT" \
        > "$SIM_ROOT/ubi/conf/modbus/modbus.json" || return 1
    mkfifo "$SIM_WORK/board.ctl" || return 1
    sim_start_bg "$SIM_WORK/board-socat.log" "$SIM_NS_SECC" socat -d -d \
        "pty,raw,echo=0,link=$SIM_ROOT/dev/ttymxc4" "pty,raw,echo=0,link=$SIM_WORK/board-pty"
    sim_wait_for 60000 test -e "$SIM_ROOT/dev/ttymxc4" && sim_wait_for 60000 test -e "$SIM_WORK/board-pty" || return 1
    sim_start_bg "$SIM_WORK/board.log" "$SIM_NS_SECC" "$ST_PY" -u "$SIM_SRC/tests/sim/power_board.py" \
        --port "$SIM_WORK/board-pty" --control "$SIM_WORK/board.ctl" --heart-ms 2000
    sim_wait_for 60000 st_seen "$SIM_WORK/board.log" '^ready' || return 1
    st_bg "$SIM_WORK/pellmar.log" "$ST_PELLMAR" "$SIM_WORK/pellmar.log"
    ST_PELLMAR_PID=$SIM_LAST_PID
    sim_wait_for 60000 st_on_bus OCPPGATEWAY
}

st_start_network() {
    local stub=$SIM_ROOT/ubi/local/apps/network/S40network
    mkdir -p "$(dirname "$stub")" "$SIM_ROOT/ubi/conf/network" "$SIM_ROOT/run/network" || return 1
    printf '#!/bin/sh\necho "$@" >> "%s/restart.log"\nexit 0\n' "$SIM_WORK" > "$stub" && chmod 755 "$stub"
    st_bg "$SIM_WORK/network.log" "$ST_NETWORK"
    ST_NETWORK_PID=$SIM_LAST_PID
    sim_wait_for 60000 st_on_bus NETWORKING && sim_wait_for 60000 test -s "$SIM_WORK/restart.log"
}

# The CSMS (certificates of the broker's tests: a CA and a server certificate for localhost) and
# the broker, which trusts the CA through the system certificate folder below the root.
st_start_csms_and_broker() {
    local certs=$SIM_WORK/csms-certs port
    bash "$SIM_SRC/tests/Dunvik/make_certs.sh" "$certs" > "$SIM_WORK/csms-certs.log" 2>&1 || return 1
    mkfifo "$SIM_WORK/csms.ctl" || return 1
    sim_start_bg "$SIM_WORK/csms.log" "$SIM_NS_SECC" sh -c \
        "exec node '$SIM_SRC/tests/sim/csms/csms.js' --cert '$certs/good.crt' --key '$certs/good.key' < '$SIM_WORK/csms.ctl'"
    exec 7> "$SIM_WORK/csms.ctl"
    sim_wait_for 60000 st_seen "$SIM_WORK/csms.log" '^listening [0-9]+' || return 1
    port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$SIM_WORK/csms.log" | head -n 1)
    mkdir -p "$SIM_ROOT/ubi/conf/ocpp" "$SIM_ROOT/tmp" "$SIM_ROOT/etc/ssl/certs/client" || return 1
    cp "$certs/ca.crt" "$SIM_ROOT/etc/ssl/certs/sim-csms-ca.pem" || return 1
    # The sample configuration, pointed at the CSMS on loopback.
    sed -e 's|^url = .*|url = localhost|' -e "s|^port = .*|port = $port|" -e 's|^path = .*|path = /ocpp|' \
        -e 's|^cpid = .*|cpid = CP001|' -e 's|^ssl_on = .*|ssl_on = 1|' \
        "$SIM_SRC/config/Dunvik/config.ini" > "$SIM_ROOT/ubi/conf/ocpp/config.ini" || return 1
    st_bg "$SIM_WORK/dunvik.log" "$ST_DUNVIK" "$SIM_WORK/dunvik.log"
    ST_DUNVIK_PID=$SIM_LAST_PID
    sim_wait_for 60000 st_seen "$SIM_WORK/csms.log" '^connect CP001 ocpp1\.6'
}

st_start_rostell() {
    local d
    for d in dev run/network sbin etc/init.d ubi/local/modules; do mkdir -p "$SIM_ROOT/$d" || return 1; done
    for d in sbin/udhcpc sbin/rmmod sbin/insmod sbin/ifconfig etc/init.d/S84Reset4G.sh; do
        printf '#!/bin/sh\necho "%s $*" >> "%s/rostell-calls.log"\n' "${d##*/}" "$SIM_WORK" > "$SIM_ROOT/$d"
        chmod 755 "$SIM_ROOT/$d"
    done
    printf 'APN=internet\nAUTOCONNECT=1\n' > "$SIM_ROOT/etc/sim-ifcfg-lte"
    sim_start_bg "$SIM_WORK/modem-socat.log" "$SIM_NS_SECC" socat "PTY,link=$SIM_ROOT/dev/ttyUSB2,raw,echo=0" \
        "EXEC:$ST_PY $SIM_SRC/tests/cellular/modem_sim.py quectel $SIM_WORK/at.log $SIM_WORK/modem.ready $SIM_ROOT/dev/ttyUSB2"
    sim_wait_for 60000 test -e "$SIM_WORK/modem.ready" || return 1
    st_bg "$SIM_WORK/rostell.log" "$ST_ROSTELL" -c /etc/sim-ifcfg-lte -s /etc/udhcpc.script -DL "$SIM_WORK/rostell-debug.log" -Dl 7
    ST_ROSTELL_PID=$SIM_LAST_PID
}

# The station's LAN side: an IPv4 address of its own (TEST-NET-1) in the station's namespace, where
# energy-management clients reach the Modbus TCP slave. (Without one, the resolver of a client in
# the namespace refuses IPv4 addresses altogether, loopback included.)
ST_LAN_IP=192.0.2.1
st_start_lan() {
    # (A veth pair with both ends in the namespace: kernels without the dummy device have veth.)
    sim_in_ns "$SIM_NS_SECC" ip link add lan0 type veth peer name lan1 &&
        sim_in_ns "$SIM_NS_SECC" ip addr add "$ST_LAN_IP/24" dev lan0 &&
        sim_in_ns "$SIM_NS_SECC" ip link set lan1 up && sim_in_ns "$SIM_NS_SECC" ip link set lan0 up
}

st_start() {
    st_start_lan || { ST_WHY="no LAN interface in the station's namespace"; return 1; }
    st_start_bus || { ST_WHY="the bus did not start"; return 1; }
    st_start_standin || { ST_WHY="the OCPP stand-in did not take its name"; return 1; }
    st_start_pellmar || { ST_WHY="Pellmar did not register OCPPGATEWAY: $(tail -n 1 "$SIM_WORK/pellmar.log" 2>/dev/null)"; return 1; }
    st_start_network || { ST_WHY="network did not register NETWORKING or run its restart"; return 1; }
    st_start_rostell || { ST_WHY="the modem simulator did not start"; return 1; }
    st_start_csms_and_broker || { ST_WHY="the broker did not connect to the CSMS: $(tail -n 1 "$SIM_WORK/dunvik.log" 2>/dev/null)"; return 1; }
}
