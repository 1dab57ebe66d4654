#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR lays out exactly the board's tree: the six programs,
# the sample configuration at the paths the programs read, the D-Bus policy, the folders of the
# platform's scripts and nothing of the platform's own scripts and tools. A second install into
# the same tree (an update) keeps the site's configuration files, edited or not, with their owner
# and mode, and puts each sample beside its file as <name>.dist; one that the site deleted is put
# back from the sample, with no "Kept" line.
#   install_tree_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
dest=$(mktemp -d /tmp/install_tree.XXXXXX)
trap 'rm -rf "$dest" "$dest.out"' EXIT
prefix=/usr/local

install_tree() {
    if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" > "$dest.log" 2>&1; then
        cat "$dest.log"; rm -f "$dest.log"
        echo "FAILED: cmake --install ($1)"; exit 1
    fi
    mv "$dest.log" "$dest.out"  # what the install said, for the checks
}
install_tree "first"

fail=0
bad() { echo "FAILED: $*"; fail=1; }

# The configuration files: installed path and sample.
conffiles=(
    "/ubi/conf/secc/secc.ini config/secc.ini"
    "/ubi/local/apps/pellmar/userCnf.json config/userCnf.json"
    "/ubi/conf/modbus/modbus.json config/modbus.json"
    "/ubi/conf/ocpp/config.ini config/Dunvik/config.ini"
    "/ubi/conf/network/network.xml config/network/network.xml"
    "/ubi/conf/network/network.conf config/network/network.conf"
    "/etc/dbus-1/system.d/station.conf config/dbus/station.conf"
)

# The whole tree, files and folders, against the expected one (with the samples beside the
# configuration files after an update: expected_tree dist).
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -rf "$dest" "$expected" "$actual"' EXIT
expected_tree() {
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
    if [ "${1:-}" = dist ]; then
        for c in "${conffiles[@]}"; do
            set -- $c
            [ -f "$src/$2" ] && echo "f $1.dist"
        done
    fi
} | sort > "$expected"
}
actual_tree() {
(cd "$dest" && find . -mindepth 1 \( -type f -printf 'f /%P\n' \) -o \( -type d -empty -printf 'd /%P\n' \) \
    -o \( ! -type d -printf 'x /%P\n' \)) | sort > "$actual"
}
expected_tree
actual_tree
if ! diff -u "$expected" "$actual"; then bad "installed tree differs from the board layout (- expected, + installed)"; fi

# Programs are executable; samples are the tree's own files.
for p in secc Pellmar Dunvik network Rostell Kelmby; do
    [ -x "$dest$prefix/bin/$p" ] || bad "$prefix/bin/$p is not executable"
done
same() {  # installed source
    [ -f "$dest$1" ] && { cmp -s "$dest$1" "$src/$2" || bad "$1 is not $2"; }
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

# An update: the integrator has set the CSMS and given config.ini to another owner and mode 0640,
# and another owner to modbus.json; a second install keeps all of it, and every configuration
# file, edited or not, with the sample beside it.
ini=/ubi/conf/ocpp/config.ini
[ -f "$dest$ini" ] || ini=/ubi/conf/secc/secc.ini  # before Dunvik's sample exists
printf '; the site\n' >> "$dest$ini"
chmod 0640 "$dest$ini"
owned=$(id -u)
if [ "$owned" -eq 0 ]; then
    chown 4242:4243 "$dest$ini" "$dest/ubi/conf/modbus/modbus.json"
    owned=4242
fi
declare -A before
for c in "${conffiles[@]}"; do
    set -- $c
    [ -f "$dest$1" ] && before[$1]="$(stat -c '%u:%g %a' "$dest$1") $(md5sum < "$dest$1")"
done
install_tree "second"

expected_tree dist
actual_tree
if ! diff -u "$expected" "$actual"; then bad "the tree after a second install differs (- expected, + installed)"; fi
for c in "${conffiles[@]}"; do
    set -- $c
    [ -f "$dest$1" ] || continue
    now="$(stat -c '%u:%g %a' "$dest$1") $(md5sum < "$dest$1")"
    [ "$now" = "${before[$1]}" ] || bad "$1 was changed by the second install (${before[$1]} -> $now)"
    [ -f "$dest$1.dist" ] || continue  # named by the tree's comparison above
    same "$1.dist" "$2"
    # The sample has the mode a first install gives (the edited config.ini's was changed).
    [ "$(stat -c %a "$dest$1.dist")" = "$(stat -c %a "$dest$1")" ] || [ "$1" = "$ini" ] ||
        bad "$1.dist has mode $(stat -c %a "$dest$1.dist"), its file $(stat -c %a "$dest$1")"
done
tail -n 1 "$dest$ini" | grep -qx '; the site' || bad "$ini lost the site's edit"
[ "$(stat -c '%u %a' "$dest$ini")" = "$owned 640" ] || bad "$ini is now $(stat -c '%u %a' "$dest$ini")"
[ ! -f "$dest$ini.dist" ] || [ "$(stat -c %a "$dest$ini.dist")" = 600 ] ||
    bad "$ini.dist has mode $(stat -c %a "$dest$ini.dist"), not 600"

# A conffile the site deleted: the next install puts the sample back as a first install does, and
# says nothing of keeping it.
gone=/ubi/conf/modbus/modbus.json
rm -f "$dest$gone"
install_tree "after a deletion"
same "$gone" config/modbus.json
[ -f "$dest$gone" ] || bad "$gone was not put back"
[ "$(stat -c %a "$dest$gone" 2>/dev/null)" = "$(stat -c %a "$dest$gone.dist")" ] ||
    bad "$gone is back with mode $(stat -c %a "$dest$gone" 2>/dev/null), not the sample's"
! grep -q "Kept: $dest$gone" "$dest.out" || bad "the install says it kept the deleted $gone"
grep -q "Kept: $dest$ini" "$dest.out" || bad "the install no longer says it kept $ini"

[ $fail -eq 0 ] && echo "ok: the installed tree is the board's layout, and an update keeps the site's configuration"
exit $fail
