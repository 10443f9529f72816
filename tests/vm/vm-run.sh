#!/usr/bin/env bash
# Boots the distribution's kernel under QEMU (software emulation) with an
# initramfs of busybox, the statically linked programs and the given scenario
# scripts, runs the scenarios one after another in that one boot, and exits
# with their result. See README.md beside this file.
#
# Exit codes: 0 every scenario passed; 1 a scenario failed or the boot did not
# finish; 2 misuse or a missing input; 77 QEMU cannot start here (a skip).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=""
work="${TMPDIR:-/tmp}/tym-vm"
rtc_base="2026-03-29T00:58:00"
vendor=GenuineIntel
hpet=off
time_limit=900
fetch_only=false
keep=false
log=""

# usage STATUS: the text on standard output for --help (0), else on standard
# error for a misuse (2).
usage() {
  if [ "$1" -eq 0 ]; then exec 3>&1; else exec 3>&2; fi
  cat >&3 <<'EOF'
usage: vm-run.sh [--bin DIR] [--work DIR] [--rtc-base TIME] [--vendor NAME] [--hpet on|off] [--timeout SECONDS] [--keep]
                 SCENARIO.sh...
       vm-run.sh --fetch-kernel [--work DIR]
  --bin DIR        statically linked tym, tymdemo, simpc and rtcedge
  --work DIR       cache of the unpacked kernel, the initramfs and the boot's log
  --rtc-base TIME  the emulated RTC's time at power-on (UTC, YYYY-MM-DDTHH:MM:SS)
  --vendor NAME    the processor's vendor: GenuineIntel (default) or AuthenticAMD
  --hpet on|off    the machine's HPET (default off); with it the kernel emulates the RTC's update interrupt
  --timeout S      stop the boot after S seconds (counts as a failure)
  --log FILE       the boot's console log (default WORK/console.log)
  --keep           keep the staged initramfs tree in WORK/root
  -h, --help       show this text
EOF
  exit "$1"
}

scenarios=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --rtc-base) rtc_base=$2; shift 2 ;;
    --vendor) vendor=$2; shift 2 ;;
    --hpet) hpet=$2; shift 2 ;;
    --timeout) time_limit=$2; shift 2 ;;
    --fetch-kernel) fetch_only=true; shift ;;
    --keep) keep=true; shift ;;
    --log) log=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    -*) usage 2 ;;
    *) scenarios+=("$1"); shift ;;
  esac
done

mkdir -p "$work"
work=$(cd "$work" && pwd)

# The kernel package that linux-image-amd64 points to, unpacked (never
# installed): only the kernel image and the RTC driver module are kept.
fetch_kernel() {
  if [ -s "$work/kernel/vmlinuz" ]; then return 0; fi
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
  if [ -z "$pkg" ]; then
    echo "vm-run: cannot tell which kernel package linux-image-amd64 depends on (run apt-get update?)" >&2
    return 2
  fi
  rm -rf "$work/deb" "$work/kernel"
  mkdir -p "$work/deb" "$work/kernel"
  (cd "$work/deb" && apt-get download -q "$pkg" >&2) || {
    echo "vm-run: apt-get download $pkg failed" >&2
    return 2
  }
  local deb
  deb=$(ls "$work"/deb/*.deb)
  mkdir -p "$work/deb/x"
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$work/deb/x" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/rtc/rtc-cmos.ko*' 2>/dev/null ||
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/deb/x" --wildcards './boot/vmlinuz-*'
  cp "$work"/deb/x/boot/vmlinuz-* "$work/kernel/vmlinuz"
  find "$work/deb/x/lib" -name 'rtc-cmos.ko*' -exec cp {} "$work/kernel/" \; 2>/dev/null || true
  echo "$pkg" >"$work/kernel/package"
  rm -rf "$work/deb"
}

case "$hpet" in on | off) ;; *) usage 2 ;; esac

fetch_kernel || exit 2
if $fetch_only; then
  echo "vm-run: kernel $(cat "$work/kernel/package") in $work/kernel"
  exit 0
fi

[ ${#scenarios[@]} -gt 0 ] || usage 2
[ -n "$bin" ] || { echo "vm-run: --bin DIR is required" >&2; exit 2; }

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "vm-run: SKIP: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)" >&2
  exit 77
fi

# busybox-static's binary (the dynamic busybox package would replace it).
busybox=/bin/busybox
if ! [ -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  echo "vm-run: a static $busybox is missing (Debian package busybox-static)" >&2
  exit 2
fi

# The initramfs tree.
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,root,home/tester,lib/modules,scenarios,var/lib}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

for program in tym tymdemo simpc rtcedge; do
  if ! [ -x "$bin/$program" ]; then
    echo "vm-run: $bin/$program is missing" >&2
    exit 2
  fi
  if ldd "$bin/$program" >/dev/null 2>&1; then
    echo "vm-run: $bin/$program is not statically linked" >&2
    exit 2
  fi
  cp "$bin/$program" "$root/bin/$program"
  strip --strip-debug "$root/bin/$program" 2>/dev/null || true
done

# util-linux's hwclock with the libraries it is linked against, on UTC.
if [ -x /usr/sbin/hwclock ]; then
  cp /usr/sbin/hwclock "$root/usr/sbin/hwclock"
  ldd /usr/sbin/hwclock | grep -o '/[^ ]*' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
fi
printf '0.0 0 0.0\n0\nUTC\n' >"$root/etc/adjtime"

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
tester:x:1000:1000:tester:/home/tester:/bin/sh
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
tester:x:1000:
EOF

if ls "$work"/kernel/rtc-cmos.ko* >/dev/null 2>&1; then
  cp "$work"/kernel/rtc-cmos.ko* "$root/lib/modules/"
fi
cp "$here/lib.sh" "$root/lib/vmtest.sh"
cp "$here/init" "$root/init"
chmod 755 "$root/init"
for scenario in "${scenarios[@]}"; do
  [ -f "$scenario" ] || { echo "vm-run: no scenario $scenario" >&2; exit 2; }
  cp "$scenario" "$root/scenarios/$(basename "$scenario")"
done

(cd "$root" && find . | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$work/initramfs.gz"
$keep || rm -rf "$root"

[ -n "$log" ] || log="$work/console.log"
: >"$log"
echo "vm-run: booting $(cat "$work/kernel/package") on $vendor, HPET $hpet, with ${#scenarios[@]} scenario(s), RTC from $rtc_base" >&2
started=$(date +%s)
set +e
timeout --foreground -k 10 "$time_limit" "$qemu" \
  -machine "pc,hpet=$hpet" -cpu "qemu64,vendor=$vendor" -accel tcg -m 384 -smp 1 \
  -nodefaults -display none -no-reboot \
  -serial stdio -monitor none \
  -rtc "base=$rtc_base,clock=host" \
  -kernel "$work/kernel/vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 loglevel=3 rdinit=/init vm.vendor=$vendor vm.hpet=$hpet" \
  </dev/null 2>"$work/qemu.err" | sed -u 's/\r$//' | tee "$log"
status=${PIPESTATUS[0]}
set -e
elapsed=$(( $(date +%s) - started ))

if [ ! -s "$log" ] && [ "$status" -ne 0 ] && [ "$status" -ne 124 ]; then
  echo "vm-run: SKIP: QEMU could not start (exit $status):" >&2
  cat "$work/qemu.err" >&2
  exit 77
fi
if ! grep -q '^vm-done$' "$log"; then
  [ "$status" -eq 124 ] && echo "vm-run: the boot ran over ${time_limit}s and was stopped" >&2
  echo "vm-run: the VM did not finish its scenarios (qemu exit $status, ${elapsed}s); log in $log" >&2
  cat "$work/qemu.err" >&2
  exit 1
fi
failed=$(grep -c '^=== FAIL ' "$log" || true)
passed=$(grep -c '^=== PASS ' "$log" || true)
skipped=$(grep -c '^=== SKIP ' "$log" || true)
echo "vm-run: ${passed} scenario(s) passed, ${failed} failed, ${skipped} skipped, boot ${elapsed}s" >&2
[ "$failed" -eq 0 ] && [ $((passed + skipped)) -eq ${#scenarios[@]} ]
