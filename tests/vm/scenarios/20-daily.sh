# A due daily correction moves the RTC by exactly the due seconds, from the
# RTC's own time, and the L= record takes the RTC's new time. The system clock
# runs 3.4 s ahead of the RTC, as it would after days of drift. Then M=
# records propose a daily adjustment.
. /lib/vmtest.sh
need_hardware_mode
new_machine daily

./tym S=D >/dev/null 2>&1
rtcedge adjust-sys 3400
now=$(date +%s)
# Two days at +1.00 s a day, and +0.30 left over: 2.30 s due, 2 s applied.
last=$(date -u -d "@$((now - 2 * 86400))" +%Y-%m-%d,%H:%M:%S)
tym_ini "A=+1.00" "L=$last,+0.30"
before=$(rtc_mono)
./tym /I >out.txt 2>&1
expect_eq "tym /I exit code" 0 $?
after_edge
rtc_now=$(rtc_seconds)
expect_contains "TYM says what it did" "$(cat out.txt)" "Calendar clock adjusted by 2 seconds."
l_line=$(ini_line L)
l_time=$(echo "$l_line" | sed 's/^L=\([^,]*\),\([^,]*\),.*/\1 \2/')
l_seconds=$(date -u -d "$l_time" +%s)
expect_within "L= holds the RTC's new time ($l_line)" "$((rtc_now - l_seconds))" 0 2
expect_contains "L= carries the remainder" "${l_line##*,}" "+0.3"
# Whole seconds are the point; the emulated PC's sets land some ms late.
expect_within "the RTC moved by 2 s" "$(differ "$before" "$(rtc_mono)")" 1900 2100

# Manual corrections 30, 20 and 10 days ago, +2.00 s each: the RTC lost 0.2 s
# a day in both intervals, so +0.20 a day is proposed.
tym_ini
for days in 30 20 10; do
  ./tym "M=+2.00,$(date -u -d "@$((now - days * 86400))" +%Y-%m-%d,%H:%M:%S)" >out.txt 2>&1
done
expect_eq "tym M= exit code" 0 $?
expect_contains "the proposed daily adjustment" "$(grep 'Calculated adjustment' out.txt)" "0.20 seconds per day"
finish
