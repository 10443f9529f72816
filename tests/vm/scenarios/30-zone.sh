# TZ= with a rule: local time on both sides of the switch to summer time,
# while the system clock's UTC and the RTC stay untouched.
. /lib/vmtest.sh
need_hardware_mode
new_machine zone

zone=CET-1CEST,M3.5.0,M10.5.0/3
# 01:00 UTC on the last Sunday of March 2026; the RTC set from the system
# clock 25 s before, so that the first run comes some seconds before it.
switch=$(date -u -d "2026-03-29 01:00:00" +%s)
rtcedge set-sys $((switch - 25))
./tym S=D >/dev/null 2>&1
sys=$(sys_offset)
rtc=$(rtc_mono)
[ "$(date +%s)" -lt $((switch - 3)) ] || check_fail "too late for the first run: $(date -u)"
./tym TZ=$zone >before.txt 2>&1
expect_eq "tym TZ= exit code" 0 $?
expect_contains "winter time before the switch" "$(cat before.txt)" "Time zone : CET "
expect_contains "DOS time before the switch" "$(cat before.txt)" "DOS time : Mar 29 01:59:"
while [ "$(date +%s)" -lt $((switch + 1)) ]; do sleep 1; done
./tym TZ=$zone >after.txt 2>&1
expect_eq "tym TZ= exit code after the switch" 0 $?
expect_contains "summer time after the switch" "$(cat after.txt)" "Time zone : CEST"
expect_contains "DOS time after the switch" "$(cat after.txt)" "DOS time : Mar 29 03:00:0"
expect_within "the system clock's UTC untouched" "$(sys_moved "$sys")" -50 50
expect_within "the RTC untouched" "$(differ "$rtc" "$(rtc_mono)")" -50 50
expect_eq "date in the zone agrees" "$(TZ=$zone date +%H)" "03"
finish
