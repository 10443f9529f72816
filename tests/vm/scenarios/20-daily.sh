# A due daily correction moves the RTC by exactly the due seconds, and the L=
# record takes the RTC's new time (the system clock follows it, as the DOS
# clock does in the connected modes). Then M= records propose a daily
# adjustment.
. /lib/vmtest.sh
need_hardware_mode
new_machine daily

/usr/sbin/hwclock --systohc
now=$(date +%s)
# Two days at +1.00 s a day, and +0.30 left over: 2.30 s due, 2 s applied.
last=$(date -u -d "@$((now - 2 * 86400))" +%Y-%m-%d,%H:%M:%S)
tym_ini "A=+1.00" "L=$last,+0.30"
before=$(rtc_mono)
./tym /I >out.txt 2>&1
expect_eq "tym /I exit code" 0 $?
expect_contains "TYM says what it did" "$(cat out.txt)" "Calendar clock adjusted by 2 seconds."
expect_within "the RTC moved by 2 s" "$(differ "$before" "$(rtc_mono)")" 1980 2020
after_edge
rtc_now=$(rtc_seconds)
l_line=$(ini_line L)
l_time=$(echo "$l_line" | sed 's/^L=\([^,]*\),\([^,]*\),.*/\1 \2/')
l_seconds=$(date -u -d "$l_time" +%s)
expect_within "L= holds the RTC's new time ($l_line)" "$((rtc_now - l_seconds))" 0 2
expect_contains "L= carries the remainder" "${l_line##*,}" "+0.3"

# Manual corrections 20 and 10 days ago and now, +2.00 s each: the RTC lost
# 0.2 s a day in both intervals, so +0.20 a day is proposed.
rm -f TYM.INI
tym_ini
for days in 20 10; do
  ./tym "M=+2.00,$(date -u -d "@$((now - days * 86400))" +%Y-%m-%d,%H:%M:%S)" >out.txt 2>&1
done
./tym M=+2.00 >out.txt 2>&1
expect_eq "tym M= exit code" 0 $?
expect_contains "the proposed daily adjustment" "$(grep 'Calculated adjustment' out.txt)" "0.20 seconds per day"
finish
