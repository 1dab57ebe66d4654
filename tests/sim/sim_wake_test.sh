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
# Only the plug-in's first session can meet the station's 17 s SDP window after the match late
# (the test EV is a new process): like sim/run, that plug-in is done again, at most twice. A
# wake-up's timers start with the EV's own toggle, so the EV's start-up never counts against them.
#   sim_wake_test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped, needs root and pev)
set -uo pipefail
src=$1
build=$2
if [ -n "${STATION_EMULATOR:-}" ]; then echo "skipped: cross build under emulation: the simulation starts the programs itself, natively"; exit 77; fi
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for tool in ip pev openssl python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
cd "$src" || exit 1
# shellcheck source=sim/lib.sh
. sim/lib.sh
sim_init "$build" || exit 1
sim_setup || exit 1
sim_write_config "$SIM_WORK/secc.ini" DC "DC_core,DC_extended"
sim_start_secc "$SIM_WORK/secc.ini" wake || { echo "FAILED: secc did not start"; exit 1; }

# Wake-ups per plug-in | what the row shows
rows=(
    "1|one pause and wake-up: the match's key is loaded again"
    "2|the second wake-up: the key that the first wake-up loaded, not the one renewed after it"
    "3|a third: still the match's key after three renewals of the station's current key"
)

fail=0
notes=()
results=()
why=""
# The key that the EV's modem holds now, as the modem simulator reports the keys its modems take.
ev_nid() { sed -n 's/^ev NID \([0-9A-F:]*\)$/\1/p' "$SIM_WORK/modem.log" | tail -n 1; }

# The plug-in and the first session, paused. Sets id (the SessionID) and nid (the key of the
# EV's modem).
first_session() {  # label
    local try rc
    for try in 1 2 3; do
        sim_plug_in_and_match "$1"
        rc=$?
        if [ "$rc" = 0 ]; then
            sim_set_cp 9  # state B; the test EV closes S2 (state C) itself and opens it again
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
    nid=$(ev_nid)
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

# One wake-up with the old SessionID; all but the last pause again.
wake_up() {  # label k last
    local from mode=--pause end='session paused' seen
    [ "$3" = 1 ] && { mode=""; end='session terminated'; }
    from=$(sim_secc_lines)
    sim_set_cp 9
    # shellcheck disable=SC2086
    if ! sim_run_ev "$1-w$2" --tls --iso --loops 2 --resume "$id" --wake-up $mode; then
        why="wake-up $2: the EV's session failed: $(grep -iE 'error|fail|refus|time.?out|no SDP' "$SIM_EV_OUT" | head -n 1 | cut -c1-80)"
        return 1
    fi
    grep -q "SessionSetupRes OK_OldSessionJoined" "$SIM_EV_OUT" || { why="wake-up $2: not OK_OldSessionJoined"; return 1; }
    grep -qx "test-ev: SessionID $id" "$SIM_EV_OUT" || { why="wake-up $2: not the old SessionID $id"; return 1; }
    grep -q "$end" "$SIM_EV_OUT" || { why="wake-up $2: the EV did not see: $end"; return 1; }
    # The EV may see its answers before the station's threads have logged these lines.
    sim_wait_for 30000 sim_secc_seen_since "$from" "Resume old session" || { why="wake-up $2: the station joined no paused session"; return 1; }
    seen=$(tail -n +"$((from + 1))" "$SIM_SECC_LOG" | sed -n 's/.*C 0:Resume NID:\([0-9A-F:]*\).*/\1/p' | head -n 1)
    [ "$(ev_nid)" = "$nid" ] || { why="wake-up $2: the EV's modem changed its key to $(ev_nid)"; return 1; }
    [ "$seen" = "$nid" ] || { why="wake-up $2: the station loaded ${seen:-no key}, the EV's modem holds $nid"; return 1; }
    ! sim_secc_seen_since "$from" "Resume failue" || { why="wake-up $2: the kept link did not come"; return 1; }
    ! sim_secc_seen_since "$from" "CM_SLAC_PARM_REQ from" || { why="wake-up $2: a new SLAC"; return 1; }
    [ "$3" = 1 ] || await_pause "$from"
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

echo
printf '  %-9s %-7s %s\n' wake-ups result note
for i in "${!results[@]}"; do
    r=${rows[$i]}
    printf '  %-9s %-7s %s\n' "${r%%|*}" "${results[$i]}" "${notes[$i]}"
done
grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' "$SIM_SECC_LOG" && { echo "FAILED: sanitizer report in secc's log"; fail=1; }
sim_stop_secc
exit $fail
