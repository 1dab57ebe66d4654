#!/usr/bin/env bash
# Repeated plug cycles without growth: sim/soak against this build tree with a count that fits
# about a minute and a half (about 10 s a cycle). The benchmark command runs it longer.
#   sim_soak_test.sh SOURCE_DIR BUILD_DIR SANITIZED CYCLES     (exit 77: skipped)
# Skipped in a sanitizer build: AddressSanitizer keeps freed memory in quarantine, so resident
# memory grows by design there; the same session path runs under the sanitizers in sim_run.
set -uo pipefail
src=$1
build=$2
sanitized=$3
cycles=$4
case $sanitized in ON|on|1|TRUE|true) echo "skipped: sanitizer build (memory figures mean nothing here)"; exit 77 ;; esac
# shellcheck source=sim/lib.sh
. "$src/sim/lib.sh"
sim_test_can_run "the soak measures threads and memory of the programs, which the emulator would be" || exit 77
out=$(mktemp /tmp/sim_soak_test.XXXXXX)
trap 'rm -f "$out"' EXIT
"$src/sim/soak" -b "$build" -n "$cycles" -v > "$out" 2>&1
rc=$?
cat "$out"
fail=0
[ "$rc" = 0 ] || { echo "FAILED: sim/soak ended with $rc"; fail=1; }
grep -q "^Result: PASS" "$out" || { echo "FAILED: no PASS"; fail=1; }
[ "$(grep -cE '^ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ ' "$out")" = "$cycles" ] || { echo "FAILED: not every cycle ran"; fail=1; }
pid=$(sed -n 's/.*(pid \([0-9]*\),.*/\1/p' "$out" | head -n 1)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo "FAILED: secc ($pid) still runs"; fail=1; fi
tag=$(sed -n 's/.* of tag \([0-9]*\),.*/\1/p' "$out" | head -n 1)
if [ -n "$tag" ] && ip netns list | grep -qE "^sim-(secc|cable|ev)-$tag( |\$)"; then
    echo "FAILED: namespaces of the run left"; fail=1
fi
exit $fail
