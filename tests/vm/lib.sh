# Helpers for the VM scenarios: sourced by each scenario script as
#   . /lib/vmtest.sh
# A failed check says what was expected and what came, and counts; `finish`
# ends the scenario with the count of failed checks as its exit code.
vm_failures=0

say() { echo "  $*"; }

check_fail() {
  echo "  FAILED: $*"
  vm_failures=$((vm_failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then say "ok: $1"; else check_fail "$1: expected '$2', got '$3'"; fi
}

# expect_contains WHAT TEXT NEEDLE
expect_contains() {
  case "$2" in
    *"$3"*) say "ok: $1" ;;
    *) check_fail "$1: '$3' not in: $2" ;;
  esac
}

# expect_within WHAT VALUE LOW HIGH (decimal numbers)
expect_within() {
  if awk -v v="$2" -v lo="$3" -v hi="$4" 'BEGIN { exit !(v >= lo && v <= hi) }'; then
    say "ok: $1 ($2 in [$3, $4])"
  else
    check_fail "$1: $2 not in [$3, $4]"
  fi
}

# A fresh hardware machine in its own directory; echoes nothing.
new_machine() {
  export SIMPC_DIR=/tmp/machine-$1
  rm -rf "$SIMPC_DIR"
  simpc init --hardware >/dev/null
}

# The RTC's time as /proc/driver/rtc gives it, in seconds since 1970 (UTC).
rtc_seconds() {
  awk '/^rtc_time/ { t = $3 } /^rtc_date/ { d = $3 } END { print d " " t }' /proc/driver/rtc |
    { read -r d t; date -u -d "$d $t" +%s; }
}

# Offsets of the RTC's next N second changes against the system clock (ms,
# positive when the RTC is ahead), one a line.
rtc_offsets() { rtcedge edges "${1:-3}"; }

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
