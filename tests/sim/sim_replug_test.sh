#!/usr/bin/env bash
# A plug-in a few milliseconds after the plug-out, end to end: the real secc (-p d) in the
# simulation of sim/lib.sh, pev for SLAC and the test EV for the sessions. The pilot goes to
# 12 V, and the row's delay (0 to 50 ms) after the station has logged "Plug Out." back to 9 V, as
# a connector that bounces or a pilot moved on purpose would do it: after a matched vehicle,
# after a session (unplugged as the station lets the ended session go, before its leave), after
# a pause (let go, its key kept) and during a wake-up (the kept key back in the station's
# modem).
#
# Every row: the vehicle then plugged in (a new pev) is matched and joins the network; the key
# its modem takes differs from every key the unplugged vehicle's modem held, no key the station's
# modem took before the plug-out is used again, and the station's modem holds the key that the
# new vehicle was handed. The modem simulator's reset takes 500 ms here (plctool -T), as a real
# modem's does, so every row's plug-in falls into the leave and the key renewal after the
# plug-out. Each row's second vehicle is the next row's first.
#
# A session must start within the station's 17 s SDP window after the match: a test that came
# later (a busy machine) plugs in again, at most twice, as sim/run does.
#   sim_replug_test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped, needs root and pev)
set -uo pipefail
src=$1
build=$2
cd "$src" || exit 1
# shellcheck source=sim/lib.sh
. sim/lib.sh
sim_test_can_run "the simulation starts the programs itself, natively" || exit 77
sim_test_station "$build" replug || exit 1

# What the unplugged vehicle was doing | what the row shows
situations=(
    "matched|after a matched vehicle"
    "session|after a session, unplugged as it lets go"
    "pause|after a pause: the key kept for its wake-up"
    "wake|during a wake-up: the kept key in the station's modem"
)
delays=(0 5 10 20 50)

fail=0
names=()
results=()
notes=()
why=""
# The CP levels as the ADC file holds them, ready to be moved in with one mv.
adc_file() {  # volts file
    awk -v v="$1" 'BEGIN { print (v <= 0.425) ? 0 : int((v - 0.425) * 4095 / 12.8304 + 0.5) }' > "$2"
}

# CP 12 V (with FROM and TRIGGER: as soon as secc's log after line FROM holds TRIGGER); DELAY ms
# after secc has logged "Plug Out." CP 9 V again. Sets replug_mcut: the modem simulator's log
# lines just before the plug-out. Between the lines and the moves of the pilot
# only builtins run and one mv: on a busy machine each new process may take tens of ms.
replug() {  # delay [from trigger]
    local from line reader reader_pid wait_fd frac mlines
    adc_file 12 "$SIM_ADC.out" && adc_file 9 "$SIM_ADC.in" || return 1
    from=${2:-$(sim_secc_lines)}
    exec {wait_fd}<> <(:)
    # Read as secc writes it: the line is met the moment it is logged, not at the next poll.
    exec {reader}< <(exec timeout 60 tail -s 0.01 -n +"$((from + 1))" -F "$SIM_SECC_LOG" 2>/dev/null)
    reader_pid=$!
    if [ -n "${3:-}" ]; then
        while IFS= read -r -u "$reader" line; do
            [[ $line == *"$3"* ]] && break
        done
    fi
    mapfile -t mlines < "$SIM_WORK/modem.log"
    replug_mcut=${#mlines[@]}
    mv -f "$SIM_ADC.out" "$SIM_ADC"
    line=""
    while IFS= read -r -u "$reader" line; do
        [[ $line == *"E 0:Plug Out."* ]] && break
        line=""
    done
    if [ "$1" -gt 0 ]; then
        printf -v frac '%03d' "$1"
        read -r -t "0.$frac" -u "$wait_fd"
    fi
    mv -f "$SIM_ADC.in" "$SIM_ADC"
    kill "$reader_pid" 2>/dev/null
    exec {reader}<&- {wait_fd}<&-
    [ -n "$line" ] || { why="no plug-out in secc's log"; return 1; }
}

# A vehicle plugged in and matched (a new pev); sets mplug (the simulator's log lines before it).
# A session row's vehicle may meet the SDP window late: plugged in again, at most twice.
plug_in() {  # label
    local rc
    mplug=$(sim_modem_lines)
    sim_plug_in_and_match "$1"
    rc=$?
    [ "$rc" = 0 ] || { why="no match or no link for $1 (rc $rc)"; return 1; }
}

# The matched vehicle brought to the row's situation.
situation() {  # kind label
    local try from
    case $1 in
        matched) return 0 ;;
        session)
            for try in 1 2 3; do
                sim_set_cp 9
                sim_run_ev "$2" --iso --loops 2 && return 0
                sim_sdp_window_passed "$SIM_PLUG_FROM" && [ "$try" -lt 3 ] || break
                echo "  $2: the test came after the station's 17 s SDP window (a busy machine): plug-in again"
                sim_plug_out && plug_in "$2-again$try" || return 1
            done
            why="the session failed: $(grep -iE 'error|fail|refus|time.?out|no SDP' "$SIM_EV_OUT" | head -n 1 | cut -c1-80)"
            return 1
            ;;
        pause | wake)
            for try in 1 2 3; do
                sim_set_cp 9
                sim_run_ev "$2" --iso --loops 2 --pause && break
                sim_sdp_window_passed "$SIM_PLUG_FROM" && [ "$try" -lt 3 ] || { why="no paused session"; return 1; }
                echo "  $2: the test came after the station's 17 s SDP window (a busy machine): plug-in again"
                sim_plug_out && plug_in "$2-again$try" || return 1
            done
            grep -q 'session paused' "$SIM_EV_OUT" || { why="the session did not pause"; return 1; }
            # Let go with its key kept, and the station's next key loaded after the leave.
            from=$SIM_EV_FROM
            sim_wait_for 60000 sim_secc_seen_since "$from" "C 0:Hang up" || { why="no hang-up after the pause"; return 1; }
            from=$(tail -n +"$((from + 1))" "$SIM_SECC_LOG" | grep -n "C 0:Hang up" | head -n 1 | cut -d: -f1)
            from=$((SIM_EV_FROM + from))
            sim_wait_for 60000 sim_secc_seen_since "$from" "Set Key Ok" || { why="no new key after the hang-up"; return 1; }
            [ "$1" = wake ] || return 0
            # S2 closes (the kept key goes back into the station's modem) and opens again: the
            # wake-up waits 2 s before 5 %, then for the kept link.
            from=$(sim_secc_lines)
            sim_set_cp 6
            sim_wait_for 30000 sim_secc_seen_since "$from" "C 0:Resume NID" || { why="no kept key loaded for the wake-up"; return 1; }
            sim_set_cp 9
            sim_wait_for 30000 sim_secc_seen_since "$from" "launch! Type : 2" || { why="no wake-up"; return 1; }
            ;;
    esac
}

# One row: the matched vehicle (plugged in at modem log line mplug) in the row's situation, the
# replug, the next vehicle matched. Sets note.
run_row() {  # kind delay label
    local mcut mout held second line from out_ms in_ms
    note=""
    situation "$1" "$3-ev" || return 1
    from=$(sim_secc_lines)
    if [ "$1" = session ]; then
        # Unplugged as the ended session lets go: its leave and the renewal after it are due.
        from=$SIM_EV_FROM
        replug "$2" "$from" "unRegister session" || return 1
    else
        replug "$2" || return 1
    fi
    mcut=$replug_mcut
    # What the unplugged vehicle's modem held: every key it took since its plug-in.
    held=$(sim_modem_nids ev "$mplug" "$mcut")
    [ -n "$held" ] || { why="the unplugged vehicle's modem took no key"; return 1; }
    out_ms=$(sim_secc_line_ms "$from" "E 0:Plug Out\.")
    mout=$(sim_modem_lines)
    plug_in "$3-next" || return 1
    in_ms=$(sim_secc_line_ms "$from" "E 0:Plug in\.")
    second=$(sim_modem_nids ev | tail -n 1)
    [ -n "$second" ] && [ "$(sim_modem_nids ev "$mout" | tail -n 1)" = "$second" ] ||
        { why="the new vehicle's modem took no key"; return 1; }
    while IFS= read -r line; do
        [ "$line" = "$second" ] && { why="the new vehicle got $second, a key the unplugged one held"; return 1; }
    done <<< "$held"
    while IFS= read -r line; do
        [ "$line" = "$second" ] && { why="the new vehicle got $second, a key made before the plug-out"; return 1; }
    done < <(sim_modem_nids station 0 "$mcut")
    [ "$(sim_modem_nids station | tail -n 1)" = "$second" ] || { why="the station's modem holds $(sim_modem_nids station | tail -n 1), the new vehicle $second"; return 1; }
    grep -qx 1 "$SIM_LINK_FILE" || { why="the new vehicle has no link"; return 1; }
    note="Plug in. $(( ${in_ms:-0} - ${out_ms:-0} )) ms after Plug Out.; new key $second"
}

plug_in first || { echo "FAILED: the first vehicle: $why"; exit 1; }
for s in "${situations[@]}"; do
    kind=${s%%|*}
    for d in "${delays[@]}"; do
        name="${s#*|}, $d ms"
        row_from=$(sim_secc_lines)
        why=""
        t0=$(sim_now_ms)
        if run_row "$kind" "$d" "$kind-$d"; then
            results+=(ok); notes+=("$note")
        else
            results+=(FAILED); notes+=("$why"); fail=1
            echo "FAILED: $name: $why"
            [ -f "${SIM_EV_OUT:-}" ] && sed 's/^/    ev | /' "$SIM_EV_OUT" | tail -n 20
            tail -n +"$((row_from + 1))" "$SIM_SECC_LOG" | grep -E 'C 0:|E 0:(Plug|Resume|Register|unRegister|CP  |Held|SLAC)|SDP' |
                tail -n 60 | sed 's/^/    secc | /'
            # A fresh matched vehicle for the next row.
            sim_plug_out; plug_in "$kind-$d-again" || { echo "FAILED: no vehicle for the next row: $why"; break 2; }
        fi
        names+=("$name")
        echo "$name: ${results[-1]} ($(( ($(sim_now_ms) - t0) / 1000 )) s)"
        sim_secc_alive || { echo "FAILED: secc ended"; fail=1; break 2; }
    done
done
sim_plug_out || { echo "FAILED: no new key after the last plug-out"; fail=1; }

echo
printf '  %-60s %-7s %s\n' row result note
for i in "${!results[@]}"; do
    printf '  %-60s %-7s %s\n' "${names[$i]}" "${results[$i]}" "${notes[$i]}"
done
[ "${#results[@]}" = $(( ${#situations[@]} * ${#delays[@]} )) ] || { echo "FAILED: not every row ran"; fail=1; }
grep -qE 'AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:' "$SIM_SECC_LOG" && { echo "FAILED: sanitizer report in secc's log"; fail=1; }
sim_stop_secc
exit $fail
