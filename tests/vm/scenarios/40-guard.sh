# Refused sets: R=A refuses every set and says so; a user without
# CAP_SYS_TIME is told that the clocks cannot be set (exit code 5); W= warns
# after the RTC was moved behind TYM's back.
. /lib/vmtest.sh
need_hardware_mode
new_machine guard

# R=A: neither S=C nor S=D moves anything.
./tym R=A >out.txt 2>&1
expect_eq "tym R=A exit code" 0 $?
rtcedge adjust-sys 1500
sys=$(sys_offset)
rtc=$(rtc_mono)
for set in S=C S=D; do
  ./tym $set >out.txt 2>&1
  expect_eq "tym $set under R=A: exit code" 5 $?
  expect_contains "tym $set under R=A says so" "$(cat out.txt)" "Clock time not changed ($set)"
  say "tym $set under R=A: $(grep -i -e "not changed" out.txt | head -1)"
  expect_within "R=A: $set left the system clock" "$(sys_moved "$sys")" -50 50
  expect_within "R=A: $set left the RTC" "$(differ "$rtc" "$(rtc_mono)")" -50 50
done
expect_contains "the log names the refused sets" "$(simpc log)" "ignored"
./tym R=N >out.txt 2>&1

# A user without CAP_SYS_TIME, with the machine and the RTC open to it.
chown -R 1000:1000 /tmp/guard
chmod 666 /dev/rtc0
sys=$(sys_offset)
rtcedge as 1000 1000 ./tym S=C >out.txt 2>err.txt
status=$?
expect_eq "S=C without CAP_SYS_TIME: exit code" 5 $status
say "stderr: $(cat err.txt)"
expect_contains "it says the system clock could not be set" "$(cat err.txt)" "clock"
expect_within "the system clock stayed" "$(sys_moved "$sys")" -50 50
chmod 600 /dev/rtc0
chown -R 0:0 /tmp/guard

# W=: a first check records the time; then busybox writes the RTC an hour
# ahead (the system clock put back at once), and the next check warns.
tym_ini "W=N-0/00:10:00,+0/00:10:00"
./tym /I >out.txt 2>&1
expect_eq "first W= check: exit code" 0 $?
rtcedge adjust-sys 3600000
busybox hwclock -w -u
rtcedge adjust-sys -3600000
./tym /I >out.txt 2>&1
expect_eq "W= after the RTC moved: exit code" 1 $?
expect_contains "W= warns" "$(cat out.txt)" "WARNING:  Time is outside allowed range."
busybox hwclock -w -u
finish
