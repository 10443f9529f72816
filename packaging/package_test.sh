#!/usr/bin/env bash
# Builds the .deb from an already built tree (cpack installs the programs as
# built), checks its files and control fields, unpacks it into a temporary
# root and runs the programs from there on a throw-away virtual simulated PC.
# Usage: package_test.sh BUILD_DIR VERSION. Exit 77 (a skip) without dpkg-deb.
set -euo pipefail

build=$1
version=$2
if ! command -v dpkg-deb >/dev/null; then
  echo "package_test: SKIP: dpkg-deb is not installed (Debian package dpkg)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "package_test: FAIL: $*"
  failures=$((failures + 1))
}

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$tmp/out/tym_${version}_$arch.deb
if ! [ -f "$deb" ]; then
  ls "$tmp/out"
  fail "no $deb"
  exit 1
fi

# Every file with its mode and owner: nothing more, nothing less.
actual=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k 3)
expected=$(sort -k 3 <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/simpc
-rwxr-xr-x root/root ./usr/bin/tym
-rwxr-xr-x root/root ./usr/bin/tymdemo
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tym.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/simpc.1
-rw-r--r-- root/root ./usr/share/man/man1/tym.1
-rw-r--r-- root/root ./usr/share/man/man1/tymdemo.1
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/lib/
drwx------ root/root ./var/lib/tym/
LIST
)
[ "$actual" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tym ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[[ "$(field Description)" == *"simulated PC"* ]] || fail "Description: $(field Description)"
# Installed, not enabled: no maintainer script starts or enables the unit.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Ev '^\./(control|md5sums)?$' || true)
[ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for program in tym tymdemo simpc; do
  sections=$(readelf -S --wide "$root/usr/bin/$program")
  if grep -Eq '\.symtab|\.debug_' <<<"$sections"; then fail "$program is not stripped"; fi
done

# The unit is the README's, with the package's path of tym.
unit=$root/usr/lib/systemd/system/tym.service
grep -qx 'ExecStart=/usr/bin/tym /I' "$unit" || fail "the unit does not start /usr/bin/tym /I"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no --root="$root" "$unit" >"$tmp/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
else
  echo "package_test: systemd-analyze is not installed: the unit is not verified"
fi

# The unpacked programs on a throw-away virtual PC and command file directory.
mkdir -m 700 "$tmp/home" "$tmp/tymdir"
run() {
  env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$tmp/home" SIMPC_DIR="$tmp/home/pc" TYM_DIR="$tmp/tymdir" "$@"
}
[ "$(run tym --version)" = "tym $version" ] || fail "tym --version: $(run tym --version)"
run simpc init --virtual --calendar "1993-05-01 12:00:00" || fail "simpc init failed"
out=$(run tym C=A 'TZ=CET-1CEST,M3.5.0,M10.5.0/3') || fail "tym C=A TZ=... exited $?"
[[ "$out" == *"DOS time : May 01 14:00:0"* ]] || fail "tym did not bring the DOS clock to CEST: $out"
out=$(run tymdemo C=W) || fail "tymdemo C=W exited $?"
[[ "$out" == *"Connection : Writes only"* ]] || fail "tymdemo did not set mode W: $out"
run tym M=-1.00 >/dev/null || fail "tym M=-1.00 failed"
grep -q '^M=-1.00' "$tmp/tymdir/TYM.INI" || fail "tym M=-1.00 wrote no M= line"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "package_test: $(basename "$deb") passed"
