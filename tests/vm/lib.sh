# Helpers for the VM scenarios: sourced by each scenario script as
#   . /lib/vmtest.sh
# A failed check says what was expected and what came, and counts; `finish`
# ends the scenario with the count of failed checks as its exit code.
vm_failures=0

say() { echo "  $*"; }
ok() {
  vm_known=
  say "ok: $*"
}

check_fail() {
  if [ -n "$vm_known" ]; then
    echo "  KNOWN FAULT ($vm_known): $*"
  else
    echo "  FAILED: $*"
    vm_failures=$((vm_failures + 1))
  fi
  vm_known=
}

# known_fault WHY: the next check's failure is a fault already reported
# (WHY says where); it is printed as KNOWN FAULT and not counted.
vm_known=
known_fault() { vm_known=$1; }

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then ok "$1"; else check_fail "$1: expected '$2', got '$3'"; fi
}

# expect_contains WHAT TEXT NEEDLE
expect_contains() {
  case "$2" in
    *"$3"*) ok "$1" ;;
    *) check_fail "$1: '$3' not in: $2" ;;
  esac
}

# expect_within WHAT VALUE LOW HIGH (decimal numbers)
expect_within() {
  if awk -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(v >= lo && v <= hi) }'; then
    ok "$1 ($2 in [$3, $4])"
  else
    check_fail "$1: $2 not in [$3, $4]"
  fi
}

# need_hardware_mode: ends the scenario as skipped (exit 77) when this simpc
# has no hardware mode at all.
need_hardware_mode() {
  if ! simpc --help 2>&1 | grep -q -- '--hardware'; then
    echo "  simpc has no hardware mode"
    exit 77
  fi
}

# new_machine NAME: a fresh hardware machine for the scenario: the directory
# /tmp/NAME becomes the working directory, with ./tym, TYM_DIR=/tmp/NAME (so
# ./TYM.INI is its command file) and SIMPC_DIR=/tmp/NAME/pc. Fails the
# scenario when simpc refuses.
new_machine() {
  rm -rf "/tmp/$1"
  mkdir -p "/tmp/$1"
  cd "/tmp/$1" || exit 1
  ln -s /bin/tym tym
  export SIMPC_DIR=/tmp/$1/pc TYM_DIR=/tmp/$1
  if ! simpc init --hardware >/tmp/simpc-init.out 2>&1; then
    check_fail "simpc init --hardware: $(cat /tmp/simpc-init.out)"
    finish
  fi
}

# tym_ini LINE...: writes ./TYM.INI, a DOS text file with a [tym] section.
tym_ini() {
  { printf '[tym]\r\n'; for line in "$@"; do printf '%s\r\n' "$line"; done; } >TYM.INI
}

# The [tym] section's line for KEY (A, L, W...), without the CR.
ini_line() { tr -d '\r' <TYM.INI | grep "^$1="; }

# CLOCK_REALTIME minus CLOCK_MONOTONIC (ms): moves only when the system clock
# is set. sys_moved BEFORE prints how far it moved since BEFORE.
sys_offset() { rtcedge sys-offset; }
sys_moved() { awk -v a="$1" -v b="$(rtcedge sys-offset)" 'BEGIN { printf "%.1f\n", b - a }'; }

# The RTC's time as /proc/driver/rtc gives it, in seconds since 1970 (UTC).
rtc_seconds() {
  awk '/^rtc_time/ { t = $3 } /^rtc_date/ { d = $3 } END { print d " " t }' /proc/driver/rtc |
    { read -r d t; date -u -d "$d $t" +%s; }
}

# Offsets of the RTC's next N second changes against the system clock (ms,
# positive when the RTC is ahead), one a line.
rtc_offsets() { rtcedge edges "${1:-3}"; }

# rtc_offset: the median of five, one number (ms).
rtc_offset() { rtc_offsets 5 | sort -n | awk '{ v[NR] = $1 } END { print v[3] }'; }

# rtc_mono: the RTC against CLOCK_MONOTONIC (ms, arbitrary zero): moves only
# when the RTC is set, whatever happens to the system clock.
rtc_mono() { awk -v r="$(rtc_offset)" -v s="$(rtcedge sys-offset)" 'BEGIN { printf "%.1f\n", r + s }'; }

# after_edge: returns just after the RTC's next second change, so that a few
# readings that follow see the same second of both clocks.
after_edge() { rtcedge edges 1 >/dev/null; }

# differ A B: B - A, one decimal.
differ() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", b - a }'; }

# summary LABEL < numbers: prints "LABEL median=.. worst=.." of the absolute
# values, worst being the one farthest from zero (sign kept).
summary() {
  awk -v label="$1" '
    { v[NR] = $1 + 0; a[NR] = v[NR] < 0 ? -v[NR] : v[NR] }
    END {
      n = NR; if (n == 0) { print label " no samples"; exit }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      printf "%s median=%.1f worst=%.1f n=%d\n", label, med, a[n], n
    }'
}

finish() {
  if [ $vm_failures -eq 0 ]; then exit 0; fi
  echo "  $vm_failures check(s) failed"
  exit 1
}
