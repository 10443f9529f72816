# simpc show on the hardware machine: the RTC's and the system clock's times
# as the kernel has them, and the device. The clocks are read just before and
# just after the show; its times must be one of the two.
. /lib/vmtest.sh
need_hardware_mode
new_machine show

# Just after an RTC edge, so that the second cannot change in between.
after_edge
rtc_before=$(date -u -d "@$(rtc_seconds)" "+%Y-%m-%d %H:%M:%S")
sys_before=$(date -u "+%Y-%m-%d %H:%M:%S")
simpc show >show.txt 2>&1
expect_eq "simpc show exit code" 0 $?
sys_after=$(date -u "+%Y-%m-%d %H:%M:%S")
rtc_after=$(date -u -d "@$(rtc_seconds)" "+%Y-%m-%d %H:%M:%S")
sed 's/^/  | /' show.txt
expect_contains "the device" "$(cat show.txt)" "/dev/rtc0"
calendar=$(grep '^Calendar clock' show.txt)
case "$calendar" in
  *"$rtc_before"* | *"$rtc_after"*) ok "the calendar clock is the RTC" ;;
  *) check_fail "the calendar clock is the RTC ($rtc_before or $rtc_after): $calendar" ;;
esac
dos=$(grep '^DOS clock' show.txt)
case "$dos" in
  *"$sys_before"* | *"$sys_after"*) ok "the DOS clock is the system clock" ;;
  *) check_fail "the DOS clock is the system clock ($sys_before or $sys_after): $dos" ;;
esac
finish
