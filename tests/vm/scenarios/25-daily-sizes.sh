# Daily corrections of -1, +1, -2, +2, -5 and +30 s on the kernel's RTC: each
# moves the RTC once by its seconds, is said once ("adjusted", exit 0) and
# moves the L= record on, so that the run after it finds nothing due and
# leaves the RTC alone. A second back is the size whose set, waiting for the
# RTC's phase, lands about as far from the unmoved RTC as from the wanted one.
. /lib/vmtest.sh
need_hardware_mode
new_machine sizes

# correction A= DAYS REMAINDER SECONDS REMAINDER_AFTER: L= DAYS before the
# RTC's time with REMAINDER; the run moves the RTC by SECONDS and carries
# REMAINDER_AFTER.
correction() {
  last=$(date -u -d "@$(($(rtc_seconds) - $2 * 86400))" +%Y-%m-%d,%H:%M:%S)
  say "A=$1, L=$last,$3: $4 s"
  tym_ini "A=$1" "L=$last,$3"
  before=$(rtc_mono)
  ./tym /I >out.txt 2>&1
  expect_eq "$4 s: exit code" 0 $?
  expect_contains "$4 s: said" "$(cat out.txt)" "Calendar clock adjusted by $4 seconds."
  expect_eq "$4 s: said once" 1 "$(grep -c 'adjusted' out.txt)"
  # Whole seconds are the point; the emulated PC's sets land some ms late.
  expect_within "$4 s: the RTC moved by it" "$(differ "$before" "$(rtc_mono)")" $(($4 * 1000 - 100)) $(($4 * 1000 + 100))
  l_line=$(ini_line L)
  case "$l_line" in
    "L=$last,"*) check_fail "$4 s: L= kept its old time: $l_line" ;;
    *) ok "$4 s: L= moved on ($l_line)" ;;
  esac
  expect_eq "$4 s: L= carries the remainder" "$5" "${l_line##*,}"

  before=$(rtc_mono)
  ./tym /I >out.txt 2>&1
  expect_eq "$4 s, next run: exit code" 0 $?
  expect_eq "$4 s, next run: nothing said" "" "$(grep 'adjusted' out.txt)"
  expect_within "$4 s, next run: the RTC stayed" "$(differ "$before" "$(rtc_mono)")" -50 50
}

# The case as it is met: half a second a day for three days, -1.49 due.
correction -0.50 3 +0.00 -1 -0.49
correction +1.00 1 +0.00 1 +0.01
correction -2.00 1 -0.01 -2 +0.00
correction +2.00 1 +0.00 2 +0.01
correction -5.00 1 -0.01 -5 +0.00
correction +30.00 1 +0.00 30 +0.01
finish
