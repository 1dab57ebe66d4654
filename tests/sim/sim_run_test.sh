#!/usr/bin/env bash
# End-to-end test of the simulated charging station: sim/run against this build tree. Checks
# that every phase passed, that each request the test EV sent was handled by the station (its
# log holds one adapter event per request), the wake-up of the paused session with its kept key,
# the adapter's state after each plug-out and that nothing of the run is left behind.
#   sim_run_test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped, needs root and pev)
set -uo pipefail
src=$1
build=$2
# shellcheck source=sim/lib.sh
. "$src/sim/lib.sh"
sim_test_can_run "sim/run starts the programs itself, natively" || exit 77

out=$(mktemp /tmp/sim_run_test.XXXXXX)
work=""
trap 'rm -f "$out"; [ -n "$work" ] && rm -rf "$work"' EXIT
"$src/sim/run" -b "$build" -k -v > "$out" 2>&1
rc=$?
cat "$out"
work=$(sed -n 's/^work directory kept: //p' "$out")
tag=$(sed -n 's/.*ns sim-secc-\([0-9]*\) .*/\1/p' "$out" | head -n 1)
fail=0
check() {  # description command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

check "sim/run ended with 0" [ "$rc" = 0 ]
check "summary says PASS" grep -q "^Result: PASS" "$out"
for phase in "set-up" "start secc (DC)" "iso: SLAC" "SDP" "ISO 15118-2 DC session (TLS), Pause" \
             "ISO 15118-2 wake-up, old SessionID, Terminate" "iso: plug-out" "din: SLAC" \
             "DIN SPEC 70121 DC session" "din: plug-out" "restart secc (AC)" "ac: SLAC" \
             "ISO 15118-2 AC session (TLS)" "ac: plug-out" "start secc -p s with Kelmby" "nolt: SLAC" \
             "ISO 15118-2 DC session with the Nolt board" "nolt: plug-out" \
             "start the station" "broker and CSMS: boot and heartbeats" \
             "CSMS RemoteStartTransaction to the power board" "energy meter and board meter values to the CSMS" \
             "card tapped at the reader to the board and the CSMS" \
             "Modbus TCP client reads and limits the current" \
             "network setting over D-Bus (busctl)" "CSMS drops the connection, broker reconnects" \
             "dialer online with the simulated modem"; do
    check "phase '$phase' ok" grep -qF "  $(printf '%-46s %-6s' "$phase" ok)" "$out"
done
if [ -z "$work" ] || [ ! -d "$work" ]; then
    echo "FAILED: no work directory"
    exit 1
fi

# ---- the EV's side ----------------------------------------------------------------------------
ev() { cat "$work/ev-$1.log" 2>/dev/null; }
has() { ev "$1" | grep -qE "$2"; }  # label regex
check "no FAILED answer seen by the EV" sh -c "! cat '$work'/ev-*.log | grep -E '^test-ev: <- ' | grep -q FAILED"
check "ISO DC: a new session" has iso-dc 'SessionSetupRes OK_NewSessionEstablished'
check "ISO DC: SessionStop Pause accepted" has iso-dc 'session paused'
check "ISO DC: CurrentDemand over TLS" has iso-dc 'CurrentDemandRes OK'
check "ISO DC: over TLS" has iso-dc 'over TLS'
check "ISO DC: WeldingDetection" has iso-dc 'WeldingDetectionRes OK'

old_id=$(ev iso-dc | sed -n 's/^test-ev: SessionID \([0-9A-F]*\)$/\1/p')
check "ISO DC: the EV got a SessionID" [ -n "$old_id" ]
check "wake-up: the EV woke the station" has iso-resume 'woke the station'
check "wake-up: OK_OldSessionJoined" has iso-resume 'SessionSetupRes OK_OldSessionJoined'
check "wake-up: the old SessionID $old_id kept" has iso-resume "^test-ev: SessionID $old_id\$"
check "wake-up: the second session goes on at ServiceDiscovery" has iso-resume 'ServiceDiscoveryRes OK'
for r in CableCheckRes PreChargeRes CurrentDemandRes WeldingDetectionRes SessionStopRes; do
    check "wake-up: the second session's $r OK" has iso-resume "$r OK"
done
check "wake-up: the second session ends with Terminate" has iso-resume 'session terminated'
check "DIN: CurrentDemand" has din 'CurrentDemandRes OK'
check "DIN: SessionStop" has din 'session terminated'
check "AC: ChargingStatus" has iso-ac 'ChargingStatusRes OK'
check "AC: SessionStop" has iso-ac 'session terminated'

# ---- both sides: every request the EV sent was handled by the station ---------------------------
# One row per request kind: the request names as the EV logs them (ISO and DIN) and the line of
# the station's adapter event that each such request produces.
rows=(
    "supportedAppProtocolReq|E 0:Handshake protocol "
    "SessionSetupReq|E 0:Session Setup EVCC_ID"
    "ServiceDiscoveryReq|E 0:ServiceDiscovery scope"
    "PaymentServiceSelectionReq ServicePaymentSelectionReq|E 0:PaymentSelect "
    "AuthorizationReq ContractAuthenticationReq|E 0:EventAuthorizationReq"
    "ChargeParameterDiscoveryReq|E 0:: ChargeParameterDiscovery SOC"
    "CableCheckReq|E 0: EventCableCheckReq"
    "PreChargeReq|E 0: EventPreChargeReq"
    "PowerDeliveryReq|E 0: EventPowerDeliveryReq"
    "CurrentDemandReq|E 0: EventCurrentDemandReq Demand"
    "ChargingStatusReq|E 0:EventChargingStatusReq"
    "WeldingDetectionReq|E 0:EventWeldingDetectionReq"
    "SessionStopReq|E 0:EventSessionStopReq"
)
both_sides() {  # secc-log ev-labels...    (the rows in "rows")
    local what=$1 log=$work/$1 row names pattern name sent seen known kinds unknown=""
    shift
    local evlogs=()
    for l in "$@"; do evlogs+=("$work/ev-$l.log"); done
    kinds=$(cat "${evlogs[@]}" | sed -n 's/^test-ev: -> \([A-Za-z]*\)$/\1/p' | sort -u)
    for name in $kinds; do
        known=0
        for row in "${rows[@]}"; do
            case " ${row%%|*} " in *" $name "*) known=1 ;; esac
        done
        [ "$known" = 1 ] || unknown="$unknown $name"
    done
    check "$what: each request kind the EV sent has a row here${unknown:+ (not:$unknown)}" [ -z "$unknown" ]
    for row in "${rows[@]}"; do
        names=${row%%|*}
        pattern=${row#*|}
        sent=0
        for name in $names; do
            sent=$((sent + $(cat "${evlogs[@]}" | grep -cx "test-ev: -> $name")))
        done
        [ "$sent" = 0 ] && continue
        seen=$(grep -cF -- "$pattern" "$log")
        check "$what: $names sent $sent times, handled $seen times" [ "$sent" = "$seen" ]
    done
}
both_sides secc-dc.log iso-dc iso-resume din
both_sides secc-ac.log iso-ac
# The Nolt adapter's WeldingDetection hook logs the PreCharge check of the base, so with it the
# request is counted by the lines of the board's replies.
rows_dummy=("${rows[@]}")
rows=()
for row in "${rows_dummy[@]}"; do
    case $row in
        PreChargeReq\|*) rows+=("PreChargeReq|EventPreChargeRes: ResponseCode") ;;
        WeldingDetectionReq\|*) rows+=("WeldingDetectionReq|EventWeldingDetectionRes: ResponseCode") ;;
        *) rows+=("$row") ;;
    esac
done
both_sides secc-nolt.log nolt

# The Nolt board (Kelmby) got one request frame per V2G request that needs the board.
kelmby_rows=(
    "supportedAppProtocolReq|Handshake result:"
    "SessionSetupReq|Session setup:"
    "ServiceDiscoveryReq|Service Discover Request:"
    "PaymentServiceSelectionReq|Service Payment Request:"
    "AuthorizationReq|Authorization Request."
    "ChargeParameterDiscoveryReq|Charge Parameter Request:"
    "CableCheckReq|Cable Check Request:"
    "PreChargeReq|Cable Precharge Request:"
    "PowerDeliveryReq|Cable Power Delivery Request:"
    "CurrentDemandReq|Current Demand Request:"
    "WeldingDetectionReq|Weldding Detection Request:"
    "SessionStopReq|Stop Request:"
)
for row in "${kelmby_rows[@]}"; do
    name=${row%%|*}
    sent=$(grep -cx "test-ev: -> $name" "$work/ev-nolt.log")
    seen=$(grep -oF -- "${row#*|}" "$work/kelmby.log" | wc -l)
    check "Kelmby: $name sent $sent times, the board asked $seen times" [ "$sent" -gt 0 -a "$sent" = "$seen" ]
done
check "Kelmby: SLAC result matched reported to the board" grep -q "SLAC Result: 3" "$work/kelmby.log"
check "Kelmby: the last CP event is the plug-out" \
    sh -c "grep -A2 'CP event:' '$work/kelmby.log' | grep -o 'event=[0-9]' | tail -n 1 | grep -qx 'event=0'"
check "station answered SDP over the cable" grep -q "SDP Request port = 15118, security = 00" "$work/secc-dc.log"

# ---- pause and wake-up on the station's side ----------------------------------------------------
dc=$work/secc-dc.log
check "pause: the station kept the session's key and left the network" \
    sh -c "grep -q 'ErrCode -1003 SessionStatus 1' '$dc' && grep -q 'C 0:Hang up' '$dc'"
# The key of the session is the last one made before the pause; the wake-up loads it again.
kept=$(sed -n '1,/C 0:Hang up/p' "$dc" | sed -n 's/.*C 0:New NID:\([0-9A-F:]*\).*/\1/p' | tail -n 1)
resumed=$(sed -n 's/.*C 0:Resume NID:\([0-9A-F:]*\).*/\1/p' "$dc" | head -n 1)
check "wake-up: the kept network key $kept is loaded again ($resumed)" [ -n "$kept" -a "$kept" = "$resumed" ]
# The EV asks SDP right after its toggle; the station answers only once the kept link is back
# (5 % PWM 2 s after the wake-up), so the first requests find high-level communication off.
check "wake-up: SDP refused until the kept link was back" \
    grep -q "Refuse the request from: fe80::.* HLC enable: false" "$dc"
check "wake-up: C to B woke SLAC, the kept link matched" \
    sh -c "grep -q 'Wake up' '$dc' && grep -q 'Plc slac launch! Type : 2' '$dc' && ! grep -q 'Resume failue' '$dc'"
check "wake-up: the paused session took over the new connection" grep -q "Resume old session" "$dc"

# ---- the adapter after each plug-out: gun free, CP at 100 %, a new key --------------------------
after_plug_out() {  # log: the lines after the last plug-out
    sed -n "$(grep -n 'E 0:Plug Out\.' "$1" | tail -n 1 | cut -d: -f1),\$p" "$1"
}
for f in secc-dc.log secc-ac.log secc-nolt.log; do
    log=$work/$f
    check "$f: the plug-outs were seen" [ "$(grep -c 'E 0:Plug Out\.' "$log")" -ge 2 ]
    check "$f: a new network key after the last plug-out" sh -c "$(declare -f after_plug_out); after_plug_out '$log' | grep -q 'Set Key Ok'"
    check "$f: CP duty 100 % at the end" sh -c "grep 'E 0:PWM_Duty' '$log' | tail -n 1 | grep -q '=> 100'"
    check "$f: CP state A (12 V) at the end" sh -c "grep 'E 0:CP status' '$log' | tail -n 1 | grep -q 'CP status 4'"
    last_reg=$(grep -nE 'Register OK|Resume old session' "$log" | tail -n 1 | cut -d: -f1)
    last_unreg=$(grep -n 'unRegister session' "$log" | tail -n 1 | cut -d: -f1)
    check "$f: no session registered at the end" [ "${last_unreg:-0}" -gt "${last_reg:-0}" ]
    check "$f: no sanitizer report" sh -c "! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' '$log'"
done
check "a new key per plug-out (DC station)" [ "$(grep -c 'Set Key Ok' "$dc")" -ge 4 ]

# ---- the rest of the station ---------------------------------------------------------------------
for f in pellmar.log dunvik.log network.log rostell.log rostell-debug.log; do
    check "$f: no sanitizer report" sh -c "! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' '$work/$f'"
done
check "the CSMS saw exactly one BootNotification" [ "$(grep -c '^call BootNotification ' "$work/csms.log")" = 1 ]
check "every CSMS call answered (no RPC error at the CSMS)" sh -c "! grep -q 'RpcFrameworkError' '$work/standin.log'"
check "the broker connected twice (start, reconnection)" [ "$(grep -c '^connect CP001 ' "$work/csms.log")" = 2 ]

# ---- nothing left behind ------------------------------------------------------------------------
check "no namespaces of the run left" sh -c "! ip netns list | grep -qE '^sim-(secc|cable|ev)-$tag( |\$)'"
# A recorded id that a later process got (ids wrap) is not that process: its start time differs.
left=""
while read -r pid start cmd; do
    now=$(sim_pid_start "$pid")
    if [ -n "$now" ] && [ "$now" = "$start" ]; then left="$left $pid($cmd)"; fi
done < "$work/pids"
check "no process of the run left${left:+:$left}" [ -z "$left" ]
# The pilot's files were on a memory file system when the machine has one, and their folder went
# with the run; a kept work directory holds them in its station root.
pilot=$(sed -n 's/^  pilot files (ADC, PWM, GPIO) on a memory file system: //p' "$out")
if sim_memory_dir > /dev/null; then
    check "pilot files on a memory file system" [ -n "$pilot" ]
fi
check "no pilot folder of the run left" sh -c "[ -z '$pilot' ] || [ ! -e '$pilot' ]"
check "the kept station root holds the pilot files" [ -f "$work/root/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw" ]
no_user_of_work() { ! pgrep -f -- "$work" >/dev/null; }  # (pgrep never matches itself)
check "no process uses the work directory" no_user_of_work
exit $fail
