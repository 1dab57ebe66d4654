#!/usr/bin/env bash
# The simulation's command edges and its judgement of a late test, without running it:
#  - scripts/simulate -h / --help (anywhere among the options) prints its help and sim/run's and
#    does nothing else; a wrong option or JOBS value, and a user without root, are refused at
#    once, before anything is installed or built;
#  - sim/run and sim/soak print their help for -h and --help, exit 0;
#  - every script of scripts/ and sim/ answers -h and --help with its usage on standard output
#    and exit 0, and does nothing else (no build tool or package manager runs, nothing is made);
#  - sim_sdp_window_passed tells a test that came after the station's SDP window (secc's log:
#    match, then its SDP time-out 17 s later, nothing from the EV between) from a station fault
#    (the EV asked in time, or the station gave it less than 15 s).
#   sim_cli_test.sh SOURCE_DIR
set -uo pipefail
src=$1
tmp=$(mktemp -d /tmp/sim_cli_test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # description command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
# Runs a command; its output in $tmp/out, its exit code in $tmp/rc.
run() { "$@" > "$tmp/out" 2>&1; echo $? > "$tmp/rc"; }
rc_is() { [ "$(cat "$tmp/rc")" = "$1" ]; }
says() { grep -qE "$1" "$tmp/out"; }
no_tree() { [ ! -e "$tmp/tree" ]; }

# A build tree that must never come into being: every case below stops before the build.
export SIM_BUILD_DIR=$tmp/tree
for args in "-h" "--help" "-k --help" "-b $tmp/tree -v -h"; do
    # shellcheck disable=SC2086
    run "$src/scripts/simulate" $args
    check "simulate $args: exit 0" rc_is 0
    check "simulate $args: its own usage" says '^  scripts/simulate \[sim/run options\]'
    check "simulate $args: sim/run's options" says 'sim/run \[-b BUILD_DIR\]'
    check "simulate $args: nothing built" no_tree
done
for args in "-x" "--bogus" "-k --jobs=4" "-b" "extra"; do
    # shellcheck disable=SC2086
    run "$src/scripts/simulate" $args
    check "simulate $args: refused with 2" rc_is 2
    check "simulate $args: names what is wrong" says "^scripts/simulate: (unknown option ${args##* }|option -b wants a value|unexpected argument .extra.)"
    check "simulate $args: nothing built" no_tree
done
JOBS=many run "$src/scripts/simulate"
check "simulate JOBS=many: refused with 2" rc_is 2
check "simulate JOBS=many: names the value" says '^scripts/simulate: JOBS=many is no number'
check "simulate JOBS=many: nothing built" no_tree
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
    # The user may be unable to reach the checkout (a folder above it of mode 0700): it runs a
    # copy of the script and the library it reads, in a folder every user can enter.
    reach=$(mktemp -d /tmp/sim_cli_reach.XXXXXX)
    trap 'rm -rf "$tmp" "$reach"' EXIT
    mkdir -p "$reach/scripts" "$reach/sim"
    cp "$src/scripts/simulate" "$reach/scripts/" && cp "$src/sim/lib.sh" "$reach/sim/"
    chmod -R go+rX "$reach"
    run setpriv --reuid=65534 --regid=65534 --clear-groups "$reach/scripts/simulate" -k
    check "simulate without root: refused with 1" rc_is 1
    check "simulate without root: says so first" sh -c "head -n 1 '$tmp/out' | grep -q '^scripts/simulate: must run as root'"
    check "simulate without root: nothing installed or built" sh -c "! grep -qE 'install-deps|Building|Linking' '$tmp/out'"
    check "simulate without root: nothing built" no_tree
fi
for tool in run soak; do
    for h in -h --help; do
        run "$src/sim/$tool" "$h"
        check "sim/$tool $h: exit 0" rc_is 0
        check "sim/$tool $h: its usage" says "^  sim/$tool \\[-b BUILD_DIR\\]"
    done
    run "$src/sim/$tool" -v --bogus
    check "sim/$tool --bogus: refused with 2" rc_is 2
    check "sim/$tool --bogus: names the whole option" says "^sim/$tool: unknown option --bogus"
done
run "$src/sim/run" -h
check "sim/run -h names the card-reader phase" says 'card tapped at the reader'

# Every script run by hand (the executable ones; the sourced libraries lib-ccache.sh, lib.sh and
# station.sh are not run): -h and --help print its usage and nothing else happens. The tools a
# script would go on to run are stand-ins that note each call.
mkdir -p "$tmp/bin"
for tool in cmake ctest ninja make npm apt-get dpkg dpkg-query sudo ccache clang clang++ gcc g++ \
        qemu-arm ip setpriv dbus-daemon; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 1\n' "$tool" "$tmp" > "$tmp/bin/$tool"
    chmod +x "$tmp/bin/$tool"
done
listing() { ls -A "$src" "$src/tests/sim/csms"; }
listing > "$tmp/before"
scripts=0
for script in "$src"/scripts/* "$src"/sim/*; do
    [ -f "$script" ] && [ -x "$script" ] || continue
    scripts=$((scripts + 1))
    name=${script#"$src"/}
    for h in -h --help; do
        : > "$tmp/calls"
        PATH=$tmp/bin:$PATH "$script" "$h" > "$tmp/out" 2> "$tmp/err"
        echo $? > "$tmp/rc"
        check "$name $h: exit 0" rc_is 0
        check "$name $h: its usage on standard output" grep -qi "usage: *\(scripts/\|sim/\)\?${name##*/}\|^ *$name " "$tmp/out"
        check "$name $h: nothing on standard error" test ! -s "$tmp/err"
        check "$name $h: runs nothing else" test ! -s "$tmp/calls"
    done
done
check "every script of scripts/ and sim/ asked" test "$scripts" -ge 9
listing > "$tmp/after"
check "the scripts' help made nothing in the source tree" cmp -s "$tmp/before" "$tmp/after"
check "sim/run -h names the Modbus TCP phase" says 'Modbus TCP client'

# ---- sim_sdp_window_passed on secc log lines -------------------------------------------------
# shellcheck source=sim/lib.sh
. "$src/sim/lib.sh"
SIM_SECC_LOG=$tmp/secc.log
log() {  # lines "TIME TEXT" -> secc's log format
    local t x
    : > "$SIM_SECC_LOG"
    for x in "$@"; do
        t=${x%% *}
        printf '\033[32m[NOTI]\033[0m%s:%s\n' "$t" "${x#* }" >> "$SIM_SECC_LOG"
    done
}
late() { sim_sdp_window_passed 0; }
not_late() { ! sim_sdp_window_passed 0; }
match="E 0: SLAC: Success Attenuation 20  Mac: 02-00-00-00-00-0d"
timeout="C 0:After SLAC, SDP Reqest Timeout."
log "16:10:07.264 E 0:Plug in." "16:10:12.956 $match" "16:10:29.968 $timeout"
check "window: time-out 17 s after the match, nothing from the EV: late" late
log "23:59:50.000 $match" "00:00:07.010 $timeout"
check "window: the same across midnight: late" late
log "16:10:12.956 $match" "16:10:13.100 E 0:SDP Request port = 15118, security = 00, protocol = 00" "16:10:29.968 $timeout"
check "window: the EV's SDP request came in time: a station fault" not_late
log "16:10:12.956 $match" "16:10:13.104 S 0:New Session:fe 00 00 0d" "16:10:29.968 $timeout"
check "window: the EV connected in time: a station fault" not_late
log "16:10:12.956 $match" "16:10:14.000 $timeout"
check "window: the station gave the EV 1 s only: a station fault" not_late
log "16:10:12.956 $match"
check "window: no time-out: not late" not_late
log "16:10:12.956 E 0:Plug in." "16:10:29.968 $timeout"
check "window: no match: not late" not_late
exit $fail
