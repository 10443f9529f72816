# Precision of the round a user's time makes at every shutdown and boot, TYM
# beside the two hwclocks a Linux user has, in rounds of: the system clock
# moved by an odd number of ms (so no tool finds the clocks aligned), the RTC
# set from it (tym S=D, hwclock --systohc, busybox hwclock -w), the RTC's next
# second changes read against the system clock by polling the RTC ("set", ms,
# positive: the RTC ahead), the system clock moved away again, and the system
# clock set from the RTC (tym S=C, --hctosys, -s): "trip" is how far the
# system clock ends from where it stood before the RTC was set, against the
# monotonic clock. Where the chip keeps its phase (the kernel on AMD), TYM
# cannot move the RTC's own changes and keeps their offset instead: its set
# counts as its calendar clock reads, the RTC plus that offset ("raw" shows
# the RTC's own).
# Lines "precision BOOT set|trip TOOL median=.. worst=.." make the table.
. /lib/vmtest.sh

rounds=3
shifts="173 -311 457"
away="-2917 3541 -1283"
boot="$(sed -n 's/.*vm\.vendor=\([^ ]*\).*/\1/p' /proc/cmdline),hpet=$(sed -n 's/.*vm\.hpet=\([^ ]*\).*/\1/p' /proc/cmdline)"

tym_ready=false
if simpc --help 2>&1 | grep -q -- '--hardware'; then
  new_machine precision
  tym_ready=true
else
  say "simpc has no hardware mode: tym not measured"
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The offset TYM's machine adds to the RTC's readings (ms), from simpc show.
tym_offset() {
  simpc show 2>/dev/null | sed -n 's/^RTC offset *: *\([-+0-9.]*\) ms.*/\1/p' | head -n1 | grep . || echo 0
}

# round TOOL: the set and the trip of one round, appended to
# /tmp/precision.set.TOOL and /tmp/precision.trip.TOOL
round() {
  tool=$1 n=$2
  shift_ms=$(echo "$shifts" | cut -d' ' -f"$n")
  away_ms=$(echo "$away" | cut -d' ' -f"$n")
  case $tool in
    tym) to_rtc="./tym S=D" from_rtc="./tym S=C" ;;
    util-linux) to_rtc="/usr/sbin/hwclock --systohc" from_rtc="/usr/sbin/hwclock --hctosys" ;;
    busybox) to_rtc="busybox hwclock -w -u" from_rtc="busybox hwclock -s -u" ;;
  esac
  rtcedge adjust-sys "$shift_ms"
  before=$(sys_offset)
  if ! $to_rtc >/tmp/tool.out 2>&1; then
    check_fail "$tool: '$to_rtc' failed: $(cat /tmp/tool.out)"
    return
  fi
  raw=$(rtcedge poll-edges 3 | median)
  set=$raw
  [ "$tool" = tym ] && set=$(awk -v r="$raw" -v o="$(tym_offset)" 'BEGIN { printf "%.1f\n", r + o }')
  rtcedge adjust-sys "$away_ms"
  if ! $from_rtc >/tmp/tool.out 2>&1; then
    check_fail "$tool: '$from_rtc' failed: $(cat /tmp/tool.out)"
    return
  fi
  trip=$(sys_moved "$before")
  echo "$set" >>"/tmp/precision.set.$tool"
  echo "$trip" >>"/tmp/precision.trip.$tool"
  say "$tool round $n: set $set ms (raw $raw), trip $trip ms"
}

tools="util-linux busybox"
$tym_ready && tools="tym $tools"
for tool in $tools; do
  : >"/tmp/precision.set.$tool"
  : >"/tmp/precision.trip.$tool"
done
n=1
while [ $n -le $rounds ]; do
  for tool in $tools; do round "$tool" $n; done
  n=$((n + 1))
done
for tool in $tools; do
  echo "precision $boot set $(summary "$tool" <"/tmp/precision.set.$tool")"
  echo "precision $boot trip $(summary "$tool" <"/tmp/precision.trip.$tool")"
done

# TYM's median set and trip within 2 ms in every boot.
if $tym_ready; then
  for what in set trip; do
    m=$(summary x <"/tmp/precision.$what.tym" | sed -n 's/.*median=\([0-9.]*\).*/\1/p')
    expect_within "tym: median |$what| ($boot)" "${m:-999}" 0 2
  done
fi
finish
