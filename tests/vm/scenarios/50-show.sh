# simpc show on the hardware machine: the RTC's and the system clock's times
# as the kernel has them, and the device.
. /lib/vmtest.sh
need_hardware_mode
new_machine show

# Read right after an RTC edge, so the second cannot change between readings.
after_edge
simpc show >show.txt 2>&1
expect_eq "simpc show exit code" 0 $?
rtc_now=$(date -u -d "@$(rtc_seconds)" "+%Y-%m-%d %H:%M:%S")
sys_now=$(date -u "+%Y-%m-%d %H:%M:%S")
sed 's/^/  | /' show.txt
expect_contains "the device" "$(cat show.txt)" "/dev/rtc0"
expect_contains "the calendar clock is the RTC" "$(grep '^Calendar clock' show.txt)" "$rtc_now"
expect_contains "the DOS clock is the system clock" "$(grep '^DOS clock' show.txt)" "$sys_now"
finish
