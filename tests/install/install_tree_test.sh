#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR lays out exactly the board's tree: the six programs,
# the sample configuration at the paths the programs read, the D-Bus policy, the folders of the
# platform's scripts and nothing of the platform's own scripts and tools.
#   install_tree_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
dest=$(mktemp -d /tmp/install_tree.XXXXXX)
trap 'rm -rf "$dest"' EXIT
prefix=/usr/local

if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" > "$dest.log" 2>&1; then
    cat "$dest.log"; rm -f "$dest.log"
    echo "FAILED: cmake --install"; exit 1
fi
rm -f "$dest.log"

fail=0
bad() { echo "FAILED: $*"; fail=1; }

# The whole tree, files and folders, against the expected one.
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -rf "$dest" "$expected" "$actual"' EXIT
{
    for p in secc Pellmar Dunvik network Rostell Kelmby; do echo "f $prefix/bin/$p"; done
    echo "f /ubi/conf/secc/secc.ini"
    echo "f /ubi/local/apps/pellmar/userCnf.json"
    echo "f /ubi/conf/modbus/modbus.json"
    # Dunvik's sample settings: installed once config/Dunvik/config.ini is in the tree.
    if [ -f "$src/config/Dunvik/config.ini" ]; then echo "f /ubi/conf/ocpp/config.ini"; else echo "d /ubi/conf/ocpp"; fi
    echo "f /ubi/conf/network/network.xml"
    echo "f /ubi/conf/network/network.conf"
    echo "f /etc/dbus-1/system.d/station.conf"
    echo "d /ubi/local/apps/secc"
    echo "d /ubi/local/apps/network"
} | sort > "$expected"
(cd "$dest" && find . -mindepth 1 \( -type f -printf 'f /%P\n' \) -o \( -type d -empty -printf 'd /%P\n' \) \
    -o \( ! -type d -printf 'x /%P\n' \)) | sort > "$actual"
if ! diff -u "$expected" "$actual"; then bad "installed tree differs from the board layout (- expected, + installed)"; fi

# Programs are executable; samples are the tree's own files.
for p in secc Pellmar Dunvik network Rostell Kelmby; do
    [ -x "$dest$prefix/bin/$p" ] || bad "$prefix/bin/$p is not executable"
done
same() {  # installed source
    [ -f "$dest$1" ] && { cmp -s "$dest$1" "$src/$2" || bad "$1 is not config/$2"; }
}
same /ubi/conf/secc/secc.ini config/secc.ini
same /ubi/local/apps/pellmar/userCnf.json config/userCnf.json
same /ubi/conf/modbus/modbus.json config/modbus.json
same /ubi/conf/ocpp/config.ini config/Dunvik/config.ini
same /ubi/conf/network/network.xml config/network/network.xml
same /ubi/conf/network/network.conf config/network/network.conf
same /etc/dbus-1/system.d/station.conf config/dbus/station.conf

# Keys and passphrases are for the owner's eyes only.
for f in /ubi/conf/secc/secc.ini /ubi/local/apps/pellmar/userCnf.json /ubi/conf/ocpp/config.ini \
         /ubi/conf/network/network.xml /ubi/conf/network/network.conf; do
    [ -f "$dest$f" ] || continue
    mode=$(stat -c %a "$dest$f")
    [ "$mode" = 600 ] || bad "$f has mode $mode, not 600"
done

# None of the platform's own scripts and tools.
for name in plctool plc_check.sh S40network S84Reset4G.sh udhcpc qmi_wwan_q.ko; do
    found=$(find "$dest" -name "$name")
    [ -z "$found" ] || bad "the platform's $name was installed: $found"
done

[ $fail -eq 0 ] && echo "ok: the installed tree is the board's layout"
exit $fail
