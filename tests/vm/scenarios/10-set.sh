# S=C and S=D on the real clocks: after S=C the system clock shows the RTC's
# time and the RTC is untouched; after S=D the RTC shows the system clock's
# time and the system clock is untouched. Each is checked against the kernel's
# view: the RTC's update interrupt against CLOCK_REALTIME, and CLOCK_REALTIME
# against CLOCK_MONOTONIC.
. /lib/vmtest.sh
need_hardware_mode
new_machine set

# The system clock 3.25 s ahead of the RTC, then S=C.
rtcedge adjust-sys 3250
before=$(rtc_offset)
say "RTC ahead by $before ms before S=C"
sys=$(sys_offset)
rtc=$(rtc_mono)
./tym S=C >out.txt 2>&1
expect_eq "tym S=C exit code" 0 $?
moved=$(sys_moved "$sys")
expect_within "S=C moved the system clock by the RTC's offset" "$(differ "$before" "$moved")" -50 50
expect_within "after S=C the RTC's edges fall on the system clock's seconds" "$(rtc_offset)" -50 50
expect_within "S=C left the RTC" "$(differ "$rtc" "$(rtc_mono)")" -50 50
after_edge
expect_eq "RTC and date agree after S=C" "$(rtc_seconds)" "$(date +%s)"

# The RTC 2.7 s ahead of the system clock, then S=D.
rtcedge adjust-sys -2700
say "RTC ahead by $(rtc_offset) ms before S=D"
sys=$(sys_offset)
./tym S=D >out.txt 2>&1
expect_eq "tym S=D exit code" 0 $?
expect_within "S=D left the system clock where it was" "$(sys_moved "$sys")" -50 50
expect_within "after S=D the RTC's edges fall on the system clock's seconds" "$(rtc_offset)" -50 50
after_edge
expect_eq "RTC and date agree after S=D" "$(rtc_seconds)" "$(date +%s)"
grep -q '^rtc_date.*2026' /proc/driver/rtc || check_fail "RTC date: $(grep rtc_date /proc/driver/rtc)"
finish
