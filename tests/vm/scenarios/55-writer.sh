# Another writer: the RTC's phase is the fingerprint of TYM's last set or
# look at it. A set by another program at an odd moment (a bare
# RTC_SET_TIME, hwclock --systohc of a system clock moved by an odd number
# of ms) moves the phase on this chip (the kernel restarts the divider on
# Intel): the next tym says so once, before its report, and simpc show says
# so until TYM sets the RTC again. A run with no other writer says nothing.
. /lib/vmtest.sh
need_hardware_mode
new_machine writer
note="another program set the calendar clock"

./tym S=D >/dev/null 2>&1
expect_eq "tym S=D" 0 $?
expect_eq "tym after its own set" "" "$(./tym 2>&1 | grep -F "$note")"

# writer WHAT COMMAND...: the set by another program, then what tym and
# simpc show say.
writer() {
  what=$1
  shift
  "$@" >/tmp/writer.out 2>&1 || check_fail "$what: '$*' failed: $(cat /tmp/writer.out)"
  out=$(./tym 2>&1)
  expect_contains "tym after $what" "$out" "$note"
  expect_contains "simpc show after $what" "$(simpc show 2>&1)" "Other writer"
  expect_eq "the next tym after $what" "" "$(./tym 2>&1 | grep -F "$note")"
  ./tym S=D >/dev/null 2>&1
  expect_eq "simpc show after TYM's own set" "" "$(simpc show 2>&1 | grep '^Other writer')"
}

writer "a bare RTC_SET_TIME 337 ms into a second" rtcedge set-rtc-at 337
rtcedge adjust-sys 413
writer "hwclock --systohc of a clock 413 ms on" /usr/sbin/hwclock --systohc
rtcedge adjust-sys -413
finish
