# How long a boot's runs take, measured and reported, not judged: five runs
# each of tym /I with nothing due, tym /I with a daily correction due (the
# RTC gets set), plain tym, and util-linux hwclock --hctosys for comparison,
# each tym run on a machine that has learned nothing of the RTC yet, as at
# boot. Each run starts at another point of the RTC's second (a run that
# follows another would start just after the change that one saw, and wait
# nearly a whole second for its own). Last in its boot: it moves the RTC.
# Lines "boottime WHAT median=.. worst=.. n=5" (ms of wall time).
. /lib/vmtest.sh
need_hardware_mode

runs=5
cp /etc/adjtime /tmp/adjtime.saved
ini() { tym_ini "C=A" "TZ=CET-1CEST,M3.5.0,M10.5.0/3" "W=N-0/00:10:00,+7/00:00:00" "$@"; }

# timed WHAT COMMAND...: one run after a pause of its own, its wall time
# appended to /tmp/boottime.WHAT.
runs_made=0
timed() {
  what=$1
  shift
  runs_made=$((runs_made + 1))
  usleep $((runs_made * 373 % 1000 * 1000))
  ms=$(rtcedge timed /tmp/boottime.out "$@")
  rc=$?
  [ $rc -eq 0 ] || check_fail "$what: '$*' ended with $rc: $(cat /tmp/boottime.out)"
  echo "$ms" >>"/tmp/boottime.$what"
}

for what in idle correction plain hctosys; do : >"/tmp/boottime.$what"; done
n=1
while [ $n -le $runs ]; do
  new_machine boottime
  ini
  timed idle ./tym /I
  new_machine boottime
  # Three days at +1.00 s a day: 3 s due, the RTC set.
  ini "A=+1.00" "L=$(date -u -d "@$(($(date +%s) - 3 * 86400))" +%Y-%m-%d,%H:%M:%S),+0.30"
  timed correction ./tym /I
  expect_contains "the correction is made" "$(cat /tmp/boottime.out)" "Calendar clock adjusted by 3 seconds."
  new_machine boottime
  timed plain ./tym
  timed hctosys /usr/sbin/hwclock --hctosys
  n=$((n + 1))
done
cp /tmp/adjtime.saved /etc/adjtime
for what in idle correction plain hctosys; do
  case $what in
    idle) label="tym /I, nothing due" ;;
    correction) label="tym /I, correction due" ;;
    plain) label="tym" ;;
    hctosys) label="hwclock --hctosys" ;;
  esac
  echo "boottime $label $(summary x <"/tmp/boottime.$what" | sed 's/^x //')"
done
finish
