#!/usr/bin/env bash
# End-to-end test of the simulated charging station: sim/run against this build tree. Checks the
# summary, what the station saw of each session (its log) and that nothing is left behind.
#   sim_run_test.sh SOURCE_DIR BUILD_DIR      (exit 77: skipped, needs root and pev)
set -uo pipefail
src=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for tool in ip pev openssl python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done

out=$(mktemp /tmp/sim_run_test.XXXXXX)
trap 'rm -f "$out"; [ -n "${work:-}" ] && rm -rf "$work"' EXIT
"$src/sim/run" -b "$build" -k > "$out" 2>&1
cat "$out"
work=$(sed -n 's/^work directory kept: //p' "$out")
fail=0
check() {  # description command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

# The summary is printed whole; the phases that the station serves today must pass. The ends of
# the sessions (WeldingDetection with the CP back at state B, the pause and wake-up, the AC
# schedule) wait for a CP hook of the test EV and are not asserted yet.
check "summary printed" grep -q "^Result: " "$out"
for phase in "start secc" "iso: SLAC" "SDP" "iso: plug-out" "din: SLAC" "din: plug-out" \
             "restart secc" "ac: SLAC" "ac: plug-out"; do
    check "phase '$phase' ok" grep -qE "^  $phase[^a-z]* +ok " "$out"
done
# The station's side of the sessions and the EV's side: the requests both saw, the keys.
if [ -n "$work" ] && [ -d "$work" ]; then
    check "station answered an SDP request over the cable" grep -q "New datagram from: fe80::" "$work/secc-dc.log"
    check "station saw the DC cable check" grep -q "EventCableCheckReq" "$work/secc-dc.log"
    check "station took a new key per plug-out" \
        [ "$(grep -c 'Set Key Ok' "$work/secc-dc.log")" -ge 3 ]
    check "EV ran CurrentDemand over TLS (ISO)" grep -q "CurrentDemandReq" "$work/ev-iso-dc.log"
    check "EV ran CurrentDemand (DIN)" grep -q "CurrentDemandReq" "$work/ev-din.log"
    check "EV reached PowerDelivery (AC)" grep -q "PowerDeliveryReq" "$work/ev-iso-ac.log"
else
    echo "FAILED: no work directory"; fail=1
fi
# Nothing left behind: namespaces and processes of the run.
check "no namespaces left" sh -c "! ip netns list | grep -q '^sim-'"
check "no secc left from the run" sh -c "! pgrep -f -- '[s]ecc -c $work' >/dev/null"
exit $fail
