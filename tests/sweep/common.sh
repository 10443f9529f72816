# shellcheck shell=bash
# Shared by kill-sweep.sh and fault-sweep.sh: one run's set-up on a fresh
# virtual simulated PC with a daily correction of -99 s due, and the
# classification of what the clocks and the log show after a clean run.
# Sourced, not run.

# The correction due: A=-10.00 over ten days is -100.00 s, and the split of
# amount + 1 hundredth gives -99 s with -0.99 carried.
readonly SWEEP_DUE_HUNDREDTHS=-9900
readonly SWEEP_TOLERANCE_HUNDREDTHS=100   # amounts carry hundredths
readonly SWEEP_DAY_HUNDREDTHS=8640000

# sweep_setup DIR MIDNIGHT: a fresh machine in DIR/pc and command file in
# DIR/tym, the calendar clock at 12:00:00 or, with MIDNIGHT 1, at 00:00:30
# so that the correction goes back across midnight to the day before.
sweep_setup() {
  local dir=$1 midnight=$2 calendar last
  if [[ $midnight == 1 ]]; then
    calendar="1993-05-11 00:00:30" last="1993-05-01,00:00:30"
  else
    calendar="1993-05-11 12:00:00" last="1993-05-01,12:00:00"
  fi
  mkdir -p "$dir/tym" || return 1
  SIMPC_DIR="$dir/pc" "$BIN/simpc" init --virtual --calendar "$calendar" || return 1
  printf '[tym]\nA=-10.00\nL=%s,+0.00\n' "$last" >"$dir/tym/TYM.INI"
}

# Hundredths since 1970 of a simpc TIME text.
sweep_hundredths() {
  local seconds
  seconds=$(date -u -d "${1%.*}" +%s) || return 1
  echo $((seconds * 100 + 10#${1##*.}))
}

# sweep_clean_run DIR: the run after the fault, its output kept in
# DIR/clean.out; prints its exit code.
sweep_clean_run() {
  local dir=$1
  SIMPC_DIR="$dir/pc" TYM_DIR="$dir/tym" timeout 60 "$BIN/tym" /I >"$dir/clean.out" 2>&1
  echo $?
}

# sweep_classify DIR: after the clean run, one line of fields:
#   outcome said logged_without_change error_hundredths settime_lines
# outcome: once, doubled, lost, dayoff or other, from the calendar clock
# against true time (expected: true time - 99 s); said: the clean run's
# output matches SAID_PATTERN; logged_without_change: more obeyed settime
# lines in the machine's log than corrections the clock shows (only judged
# for once, doubled and lost).
sweep_classify() {
  local dir=$1 truth calendar error outcome said=0 settimes made=-1 unlogged=0 reduced
  if ! truth=$(SIMPC_DIR="$dir/pc" "$BIN/simpc" truth) || ! calendar=$(SIMPC_DIR="$dir/pc" "$BIN/simpc" calendar); then
    echo "unreadable 0 0 0 0"
    return
  fi
  error=$(( $(sweep_hundredths "$calendar") - $(sweep_hundredths "$truth") ))
  # The error within a day, to tell a date left behind from a wrong amount.
  reduced=$(( ((error % SWEEP_DAY_HUNDREDTHS) + SWEEP_DAY_HUNDREDTHS + SWEEP_DAY_HUNDREDTHS / 2) %
              SWEEP_DAY_HUNDREDTHS - SWEEP_DAY_HUNDREDTHS / 2 ))
  near() { local d=$(( $1 - $2 )); (( d <= SWEEP_TOLERANCE_HUNDREDTHS && -d <= SWEEP_TOLERANCE_HUNDREDTHS )); }
  if near "$error" "$SWEEP_DUE_HUNDREDTHS"; then outcome=once made=1
  elif near "$error" $((2 * SWEEP_DUE_HUNDREDTHS)); then outcome=doubled made=2
  elif near "$error" 0; then outcome=lost made=0
  elif (( reduced != error )); then outcome=dayoff
  else outcome=other
  fi
  grep -Eqi -- "$SAID_PATTERN" "$dir/clean.out" && said=1
  settimes=$(SIMPC_DIR="$dir/pc" "$BIN/simpc" log | grep -c '^settime .* obeyed$')
  (( made >= 0 && settimes > made )) && unlogged=1
  echo "$outcome $said $unlogged $error $settimes"
}

# sweep_table RESULTS: the counts, from lines whose fields 2 to 6 are
# midnight, outcome, said, logged_without_change and the clean run's exit code.
sweep_table() {
  awk '
    function add(key, m) { n[key, "all"]++; n[key, m ? "mid" : "day"]++ }
    {
      m = $2; add("runs", m)
      if ($3 == "once") add("once", m)
      if ($3 == "doubled") add("doubled", m)
      if ($3 == "lost" && !$4) add("lostsilent", m)
      if ($3 == "lost" && $4) add("lostsaid", m)
      if ($3 == "dayoff") add("dayoff", m)
      if ($3 == "other" || $3 == "unreadable") add("other", m)
      if ($4) add("said", m)
      if ($5) add("unlogged", m)
      if ($6 != 0) add("cleanexit", m)
    }
    END {
      split("runs once said doubled lostsilent lostsaid dayoff other unlogged cleanexit", keys, " ")
      name["runs"] = "runs"
      name["once"] = "applied once"
      name["said"] = "said by the next run"
      name["doubled"] = "doubled (must be 0)"
      name["lostsilent"] = "lost silently (must be 0)"
      name["lostsaid"] = "lost, said by the next run"
      name["dayoff"] = "a day off (must be 0)"
      name["other"] = "other (see the details)"
      name["unlogged"] = "log lines without their change"
      name["cleanexit"] = "clean run ended non-zero"
      printf "%-34s %7s %9s %8s\n", "", "all", "midnight", "daytime"
      for (i = 1; i <= 10; i++) {
        k = keys[i]
        printf "%-34s %7d %9d %8d\n", name[k], n[k, "all"], n[k, "mid"], n[k, "day"]
      }
    }' "$1"
}
