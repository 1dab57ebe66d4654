#!/usr/bin/env bash
# A paused session wakes up again and again within one plug-in, end to end: the real secc (-p d)
# in the simulation of sim/lib.sh, pev for SLAC and the test EV for the sessions. One plug-in per
# row of the table: an ISO 15118-2 DC session over TLS that ends with SessionStop Pause, then the
# row's number of wake-ups (B-C-B toggle, SDP, SessionSetup with the old SessionID), each pausing
# again but the last, which ends with Terminate; then the plug-out.
#
# Every wake-up must find the kept link: the station loads the key that the EV's modem holds (the
# one pev was handed at the match; the EV's modem keeps it through every pause), the modems link
# again without a new SLAC, and the session is joined (OK_OldSessionJoined) with the old SessionID.
#
# A second table wakes the paused session at a chosen delay after the pause: the station logs the
# pause's forced stop ("Force stop charging. Reason -1003") as the answer goes out, and S2 closes
# the row's delay after that line's time stamp (0 ms up to 5 s), while the paused session still
# ends, while the station leaves the vehicle's network and renews its key, or after it. The modem
# simulator's reset takes 500 ms here (plctool -T), as a real modem's does, so the renewal lasts
# long enough for the short rows to fall into it. Each wake-up must join with the match's key and
# no new SLAC, and the kept key must be the last key the station's modem takes before the
# session joins: a renewal that loads the new key after the kept one breaks the link. The
# toggle is played beside the EV whose session pauses (that EV is still ending when the short
# rows' S2 closes), then the test EV asks SDP. The rows share one plug-in while they hold (each
# wake-up pauses again); a failed row plugs in anew. The notes say when S2 closed, the session
# let go and the new key was in: on a busy machine a short row's S2 may close late.
#
# Only the plug-in's first session can meet the station's 17 s SDP window after the match late
# (the test EV is a new process): like sim/run, that plug-in is done again, at most twice. A
# wake-up's timers start with the EV's own toggle, so the EV's start-up never counts against them.
#   sim_wake_test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped, needs root and pev)
set -uo pipefail
src=$1
build=$2
cd "$src" || exit 1
# shellcheck source=sim/lib.sh
. sim/lib.sh
sim_test_can_run "the simulation starts the programs itself, natively" || exit 77
sim_test_station "$build" wake || exit 1

# Wake-ups per plug-in | what the row shows
rows=(
    "1|one pause and wake-up: the match's key is loaded again"
    "2|the second wake-up: the key that the first wake-up loaded, not the one renewed after it"
    "3|a third: still the match's key after three renewals of the station's current key"
)

# Delay of the wake-up after the pause (ms) | what the row shows
delay_rows=(
    "0|S2 closes as the pause's answer goes out, before the paused session has let go"
    "50|S2 closes while the paused session ends"
    "150|S2 closes during the leave and the key renewal"
    "300|S2 closes during the key renewal"
    "1000|S2 closes after the new key is in"
    "5000|S2 closes long after the pause"
)

fail=0
notes=()
results=()
why=""
# The milliseconds of the day now, as sim_secc_line_ms gives them of the log's stamps (the local
# time of day).
now_ms_of_day() { date +'%H %M %S %N' | awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + int($4 / 1000000) }'; }
# B - A in ms across midnight.
ms_between() {
    [ -n "$1" ] && [ -n "$2" ] || { echo "?"; return; }
    local d=$(($2 - $1))
    [ "$d" -lt -43200000 ] && d=$((d + 86400000))
    echo "$d"
}

# The plug-in and the first session, paused. Sets id (the SessionID) and nid (the key of the
# EV's modem).
first_session() {  # label
    local try rc
    for try in 1 2 3; do
        sim_plug_in_and_match "$1"
        rc=$?
        if [ "$rc" = 0 ]; then
            sim_set_cp 9  # state B; the test EV closes S2 (state C) itself and opens it again
            arm_toggle
            sim_run_ev "$1-0" --tls --iso --loops 2 --pause && break
            rc=1
            sim_sdp_window_passed "$SIM_PLUG_FROM" && rc=2
        fi
        [ "$rc" = 2 ] && [ "$try" -lt 3 ] || { why="no paused first session (try $try)"; return 1; }
        echo "  $1: the test came after the station's 17 s SDP window (a busy machine): plug-in again"
        sim_plug_out || { why="no new key after the plug-out"; return 1; }
    done
    grep -q 'session paused' "$SIM_EV_OUT" || { why="the first session did not pause"; return 1; }
    id=$SIM_EV_SESSION_ID
    [ -n "$id" ] || { why="no SessionID from the first session"; return 1; }
    # pev loaded the key it was handed at the match into the EV's modem, which keeps it.
    nid=$(sim_modem_nids ev | tail -n 1)
    [ -n "$nid" ] || { why="the EV's modem took no key"; return 1; }
}

# The station has let the paused session go: it kept the key, left the network and loaded its
# next key (the EV's modem no longer links with the station's). A wake-up before the new key is
# in would meet the renewal instead of the kept link.
await_pause() {  # from
    local hang
    sim_wait_for 60000 sim_secc_seen_since "$1" "C 0:Hang up" || { why="no hang-up after the pause"; return 1; }
    hang=$(tail -n +"$(($1 + 1))" "$SIM_SECC_LOG" | grep -n "C 0:Hang up" | head -n 1 | cut -d: -f1)
    hang=$(($1 + hang))
    sim_wait_for 60000 sim_secc_seen_since "$hang" "Set Key Ok" || { why="no new key after the hang-up"; return 1; }
    sim_wait_for 60000 grep -qx 0 "$SIM_LINK_FILE" || { why="the modems still link after the pause"; return 1; }
}

# One wake-up with the old SessionID; all but the last pause again. With FROM the B-C-B toggle
# is done (after line FROM of secc's log) and the EV only asks SDP; the next pause is not
# awaited (the next row's toggle comes at its own moment).
wake_up() {  # label k last [FROM]
    local from=${4:-} mode=--pause end='session paused' seen wake=--wake-up
    [ "$3" = 1 ] && { mode=""; end='session terminated'; }
    if [ -z "$from" ]; then
        from=$(sim_secc_lines)
        sim_set_cp 9
    else
        wake=""
    fi
    [ "$3" = 1 ] || arm_toggle
    # shellcheck disable=SC2086
    if ! sim_run_ev "$1-w$2" --tls --iso --loops 2 --resume "$id" $wake $mode; then
        why="wake-up $2: the EV's session failed: $(grep -iE 'error|fail|refus|time.?out|no SDP' "$SIM_EV_OUT" | head -n 1 | cut -c1-80)"
        return 1
    fi
    grep -q "SessionSetupRes OK_OldSessionJoined" "$SIM_EV_OUT" || { why="wake-up $2: not OK_OldSessionJoined"; return 1; }
    grep -qx "test-ev: SessionID $id" "$SIM_EV_OUT" || { why="wake-up $2: not the old SessionID $id"; return 1; }
    grep -q "$end" "$SIM_EV_OUT" || { why="wake-up $2: the EV did not see: $end"; return 1; }
    # The EV may see its answers before the station's threads have logged these lines.
    sim_wait_for 30000 sim_secc_seen_since "$from" "Resume old session" || { why="wake-up $2: the station joined no paused session"; return 1; }
    seen=$(tail -n +"$((from + 1))" "$SIM_SECC_LOG" | sed -n 's/.*C 0:Resume NID:\([0-9A-F:]*\).*/\1/p' | head -n 1)
    [ "$(sim_modem_nids ev | tail -n 1)" = "$nid" ] || { why="wake-up $2: the EV's modem changed its key to $(sim_modem_nids ev | tail -n 1)"; return 1; }
    [ "$seen" = "$nid" ] || { why="wake-up $2: the station loaded ${seen:-no key}, the EV's modem holds $nid"; return 1; }
    ! sim_secc_seen_since "$from" "Resume failue" || { why="wake-up $2: the kept link did not come"; return 1; }
    ! sim_secc_seen_since "$from" "CM_SLAC_PARM_REQ from" || { why="wake-up $2: a new SLAC"; return 1; }
    [ "$3" = 1 ] || [ -n "${4:-}" ] || await_pause "$from"
}

run_row() {  # wake-ups
    local n=$1 k last
    first_session "r$n" || return 1
    await_pause "$SIM_EV_FROM" || return 1
    for k in $(seq 1 "$n"); do
        last=0; [ "$k" = "$n" ] && last=1
        wake_up "r$n" "$k" "$last" || return 1
    done
    sim_wait_session_end || { why="the station kept the last session"; return 1; }
}

# The station's modem took the kept key last before the session joined: the keys it took after
# modem log line MFROM, less those the station made after the join (the renewal of the next
# pause), end with the EV's key.
kept_key_last() {  # mfrom from
    local taken last
    # The simulator's log first: a key in it was logged by secc before it was loaded.
    taken=$(sim_modem_nids station "$1")
    tail -n +"$(($2 + 1))" "$SIM_SECC_LOG" |
        sed -n '/Resume old session/,$ s/.*C 0:New NID:\([0-9A-F:]*\).*/\1/p' > "$SIM_WORK/later-keys"
    echo >> "$SIM_WORK/later-keys"  # grep -f wants one pattern at least
    last=$(printf '%s\n' "$taken" | grep -vxF -f "$SIM_WORK/later-keys" | tail -n 1)
    [ "$last" = "$nid" ] && return 0
    why="the station's modem took $(printf '%s\n' "$taken" | grep -c .) key(s) since the pause, the last before the join ${last:-none}, not the EV's $nid"
    return 1
}

# The local time of day in ms, now (builtins only: no process to wait for on a busy machine).
tod_ms_now() {
    local t=$EPOCHREALTIME h m sec
    printf -v h '%(%H)T' "${t%.*}"
    printf -v m '%(%M)T' "${t%.*}"
    printf -v sec '%(%S)T' "${t%.*}"
    echo $(( ((10#$h * 60 + 10#$m) * 60 + 10#$sec) * 1000 + 10#${t#*.} / 1000 ))
}

# The wake-up toggle of the delay table, run beside the EV whose session pauses: it waits for the
# first pause line after line FROM of secc's log, closes S2 DELAY ms after that line's stamp,
# opens it again 200 ms after the station has seen State C (the test EV's own toggle), and
# writes "PAUSE_LINE PAUSE_MS MODEM_LINES CLOSED_MS" (the line's number and stamp, the modem
# simulator's log lines then, when S2 closed) to $SIM_WORK/toggle. Between the line and S2 only
# builtins run and one mv: on a busy machine each new process may take tens of ms.
wake_toggle() {  # FROM DELAY
    local line n pause_ms modem left closed seen wait_fd reader frac lines
    awk 'BEGIN { print int((6 - 0.425) * 4095 / 12.8304 + 0.5) }' > "$SIM_ADC.wake" || return 1
    exec {wait_fd}<> <(:)
    # Read as secc writes it: the line is met the moment it is logged, not at the next poll.
    exec {reader}< <(exec timeout 180 tail -s 0.01 -n +"$(($1 + 1))" -F "$SIM_SECC_LOG" 2>/dev/null)
    local reader_pid=$!
    n=$1
    while IFS= read -r -u "$reader" line; do
        n=$((n + 1))
        [[ $line == *"Force stop charging. Reason -1003"* ]] && break
        line=""
    done
    kill "$reader_pid" 2>/dev/null
    mapfile -t lines < "$SIM_WORK/modem.log"
    modem=${#lines[@]}
    [[ $line =~ ([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3}) ]] || return 1
    pause_ms=$(( ((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}) * 60 + 10#${BASH_REMATCH[3]}) * 1000 + 10#${BASH_REMATCH[4]} ))
    left=$(( $2 - ($(tod_ms_now) - pause_ms) ))
    if [ "$left" -gt 0 ]; then
        printf -v frac '%03d' $((left % 1000))
        read -r -t "$((left / 1000)).$frac" -u "$wait_fd"
    fi
    mv -f "$SIM_ADC.wake" "$SIM_ADC"
    closed=$(tod_ms_now)
    seen=$n
    grep -q -m 1 -F "CP  State B => State C" < <(exec timeout 30 tail -s 0.01 -n +"$((seen + 1))" -F "$SIM_SECC_LOG" 2>/dev/null)
    kill $! 2>/dev/null
    sleep 0.2
    sim_set_cp 9
    echo "$n $pause_ms $modem $closed" > "$SIM_WORK/toggle"
}

# The toggle of the next delay row (delay_next), started before the EV whose session pauses.
toggle_pid=0
delay_next=""
arm_toggle() {
    [ -n "$delay_next" ] || return 0
    disarm_toggle
    rm -f "$SIM_WORK/toggle"
    wake_toggle "$(sim_secc_lines)" "$delay_next" &
    toggle_pid=$!
    SIM_PIDS+=("$toggle_pid")
}
disarm_toggle() {
    [ "$toggle_pid" -gt 0 ] || return 0
    pkill -P "$toggle_pid" 2>/dev/null  # its reader of secc's log first
    kill "$toggle_pid" 2>/dev/null
    wait "$toggle_pid" 2>/dev/null
    toggle_pid=0
}

# One row of the delay table. The session that pauses is the plug-in's first or the wake-up of
# the row before; its toggle was armed before it ran. Sets where (when S2 closed, the session
# let go and the new key was in, from the pause line).
plugged=0
run_delay_row() {  # delay last next-delay
    local d=$1 from pause_ms mfrom closed let_go keyed
    where=""
    delay_next=$d
    if [ "$plugged" = 0 ]; then
        first_session "d$d" || return 1
        plugged=1
    fi
    wait "$toggle_pid"
    toggle_pid=0
    [ -s "$SIM_WORK/toggle" ] || { why="no pause line in secc's log, or no toggle"; return 1; }
    read -r from pause_ms mfrom closed < "$SIM_WORK/toggle"
    delay_next=$3
    wake_up "d$d" "$d" "$2" "$from" || return 1
    let_go=$(ms_between "$pause_ms" "$(sim_secc_line_ms "$from" "unRegister session")")
    keyed=$(ms_between "$pause_ms" "$(sim_secc_line_ms "$from" "C 0:PLC Set Key Ok")")
    where="S2 closed at +$(ms_between "$pause_ms" "$closed") ms; the session let go at +$let_go, the new key in at +$keyed"
    kept_key_last "$mfrom" "$from"
}

for row in "${rows[@]}"; do
    n=${row%%|*}
    row_from=$(sim_secc_lines)
    why=""
    t0=$(sim_now_ms)
    if run_row "$n"; then
        results+=(ok); notes+=("$n wake-ups joined SessionID $id with NID $nid")
    else
        results+=(FAILED); notes+=("$why"); fail=1
        echo "FAILED: ${row#*|}: $why"
        [ -f "${SIM_EV_OUT:-}" ] && sed 's/^/    ev | /' "$SIM_EV_OUT" | tail -n 20
        tail -n +"$((row_from + 1))" "$SIM_SECC_LOG" | grep -E 'C 0:|E 0:(Plug|Resume|Register|unRegister)|SDP' |
            tail -n 60 | sed 's/^/    secc | /'
    fi
    echo "row $n: ${results[-1]} ($(( ($(sim_now_ms) - t0) / 1000 )) s)"
    sim_plug_out || { echo "FAILED: row $n: no new key after the plug-out"; fail=1; }
    sim_secc_alive || { echo "FAILED: secc ended"; fail=1; break; }
done

delay_results=()
delay_notes=()
for i in "${!delay_rows[@]}"; do
    row=${delay_rows[$i]}
    d=${row%%|*}
    last=0; [ "$i" = $((${#delay_rows[@]} - 1)) ] && last=1
    row_from=$(sim_secc_lines)
    why=""
    t0=$(sim_now_ms)
    next=""; [ "$last" = 0 ] && { r=${delay_rows[$((i + 1))]}; next=${r%%|*}; }
    if run_delay_row "$d" "$last" "$next"; then
        delay_results+=(ok); delay_notes+=("$where")
    else
        delay_results+=(FAILED); delay_notes+=("$why"); fail=1
        echo "FAILED: ${row#*|}: $why"
        [ -f "${SIM_EV_OUT:-}" ] && sed 's/^/    ev | /' "$SIM_EV_OUT" | tail -n 20
        tail -n +"$((row_from + 1))" "$SIM_SECC_LOG" | grep -E 'C 0:|E 0:(Plug|Resume|Register|unRegister|CP  |Wake)|SDP' |
            tail -n 60 | sed 's/^/    secc | /'
        plugged=0
        disarm_toggle
        sim_plug_out || { echo "FAILED: delay $d ms: no new key after the plug-out"; }
    fi
    echo "delay $d ms: ${delay_results[-1]} ($(( ($(sim_now_ms) - t0) / 1000 )) s)"
    sim_secc_alive || { echo "FAILED: secc ended"; fail=1; break; }
done
if [ "$plugged" = 1 ]; then
    sim_wait_session_end || { echo "FAILED: the station kept the last session"; fail=1; }
    sim_plug_out || { echo "FAILED: no new key after the last plug-out"; fail=1; }
fi

echo
printf '  %-9s %-7s %s\n' wake-ups result note
for i in "${!results[@]}"; do
    r=${rows[$i]}
    printf '  %-9s %-7s %s\n' "${r%%|*}" "${results[$i]}" "${notes[$i]}"
done
printf '  %-9s %-7s %s\n' delay result note
for i in "${!delay_results[@]}"; do
    r=${delay_rows[$i]}
    printf '  %-9s %-7s %s\n' "${r%%|*} ms" "${delay_results[$i]}" "${delay_notes[$i]}"
done
grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' "$SIM_SECC_LOG" && { echo "FAILED: sanitizer report in secc's log"; fail=1; }
sim_stop_secc
exit $fail
