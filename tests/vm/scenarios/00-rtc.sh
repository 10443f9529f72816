# The RTC is the kernel's rtc-cmos driver, its update interrupt works, and the
# system clock was set from it at boot.
. /lib/vmtest.sh
cat /proc/driver/rtc | sed 's/^/  /'
expect_contains "driver" "$(cat /sys/class/rtc/rtc0/name)" "rtc_cmos"
expect_contains "update interrupt" "$(cat /proc/driver/rtc)" "update_IRQ"
offsets=$(rtc_offsets 8)
say "RTC ahead of the system clock (ms): $(echo $offsets)"
expect_eq "eight update interrupts" 8 "$(echo "$offsets" | wc -l)"
diff=$(( $(rtc_seconds) - $(date +%s) ))
expect_within "system clock set from the RTC at boot" "$diff" -2 2
finish
