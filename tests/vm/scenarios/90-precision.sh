# Precision of setting one clock from the other, TYM beside the two hwclocks
# a Linux user has. Before each run the system clock is moved by an odd
# number of milliseconds, so no tool finds the clocks already aligned; after
# it, the RTC's next second changes are read against the system clock, at
# the update interrupt and again by polling the RTC (under emulation the
# interrupt reaches a program a few ms after the change that a read sees).
# A run's figure is the median of its edges (ms, positive: the RTC ahead).
# Lines "precision DIRECTION TOOL median=.. worst=.." make the table, and
# "polled DIRECTION TOOL ..." its polled column.
. /lib/vmtest.sh

runs=3
edges=5
shifts="173 -311 457"

tym_ready=false
if simpc --help 2>&1 | grep -q -- '--hardware'; then
  new_machine precision
  tym_ready=true
else
  say "simpc has no hardware mode: tym not measured"
fi

# measure DIRECTION TOOL COMMAND...: the runs of one tool, one figure a line
# in /tmp/precision.DIRECTION.TOOL
measure() {
  direction=$1 tool=$2
  shift 2
  out=/tmp/precision.$direction.$tool
  : >"$out"
  : >"$out.polled"
  for shift_ms in $shifts; do
    rtcedge adjust-sys "$shift_ms"
    if ! "$@" >/tmp/tool.out 2>&1; then
      check_fail "$direction $tool: '$*' failed: $(cat /tmp/tool.out)"
      continue
    fi
    figure=$(rtc_offsets $edges | median)
    polled=$(rtcedge poll-edges $edges | median)
    echo "$figure" >>"$out"
    echo "$polled" >>"$out.polled"
    say "$direction $tool run: $figure ms (polled $polled ms)"
  done
  echo "precision $(summary "$direction $tool" <"$out")"
  echo "polled $(summary "$direction $tool" <"$out.polled")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The system clock from the RTC.
$tym_ready && measure S=C tym ./tym S=C
measure S=C util-linux /usr/sbin/hwclock --hctosys
measure S=C busybox busybox hwclock -s -u

# The RTC from the system clock.
$tym_ready && measure S=D tym ./tym S=D
measure S=D util-linux /usr/sbin/hwclock --systohc
measure S=D busybox busybox hwclock -w -u

# TYM aims at 2 ms after S=C and 5 ms after S=D. Under emulation an update
# interrupt arrives some ms late, more when the host is busy, so the gates on
# the interrupt's figures are wide: they catch a missing compensation or a
# wrong second. The polled figures show the change itself; their gates leave
# room for a busy host, and catch a phase learned a tick or an HPET period
# late.
if $tym_ready; then
  for figure in $(cat /tmp/precision.S=C.tym); do expect_within "tym S=C" "$figure" -50 50; done
  for figure in $(cat /tmp/precision.S=D.tym); do expect_within "tym S=D" "$figure" -100 100; done
  for figure in $(cat /tmp/precision.S=C.tym.polled); do expect_within "tym S=C, polled" "$figure" -10 10; done
  for figure in $(cat /tmp/precision.S=D.tym.polled); do expect_within "tym S=D, polled" "$figure" -10 10; done
fi
finish
