#!/usr/bin/env bash
# Kill sweep of the daily correction: runs of `tym /I` with -99 s due, each
# on a fresh virtual simulated PC, killed with SIGKILL at a random moment;
# then a clean `tym /I` and the classification of the clocks and the log.
# See README.md beside this script.
set -u

usage() {
  cat <<'TEXT'
usage: kill-sweep.sh BIN_DIR [-n RUNS] [-j JOBS] [-s SEED] [--span FACTOR]
                     [--said-pattern REGEX] [--keep DIR]
  BIN_DIR         the build's bin directory (tym and simpc)
  -n RUNS         runs (default 300), half of them crossing midnight
  -j JOBS         runs at once (default 2)
  -s SEED         seed of the random delays (default 1)
  --span FACTOR   delays are drawn from 0 to FACTOR times a clean run's
                  measured length (default 1.0)
  --said-pattern  what the next run says of a correction that may not have
                  been made (extended regex, any case; default
                  'interrupted|may not have been made')
  --keep DIR      keep every run's directory under DIR (default: only the
                  directories of runs that were not applied once, in the
                  sweep's work directory, which is printed)
TEXT
  exit 2
}

(( $# >= 1 )) || usage
BIN=$(cd "$1" 2>/dev/null && pwd) || { echo "kill-sweep: no directory $1" >&2; exit 2; }
shift
RUNS=300 JOBS=2 SEED=1 SPAN=1.0 SAID_PATTERN='interrupted|may not have been made' KEEP=''
while (( $# > 0 )); do
  case $1 in
    -n) RUNS=$2; shift 2 ;;
    -j) JOBS=$2; shift 2 ;;
    -s) SEED=$2; shift 2 ;;
    --span) SPAN=$2; shift 2 ;;
    --said-pattern) SAID_PATTERN=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    *) usage ;;
  esac
done
for program in tym simpc; do
  [[ -x $BIN/$program ]] || { echo "kill-sweep: no $BIN/$program" >&2; exit 2; }
done
# shellcheck source=tests/sweep/common.sh disable=SC2034  # SAID_PATTERN is read there
source "$(dirname "$0")/common.sh"

WORK=${KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/kill-sweep.XXXXXX")}
mkdir -p "$WORK/runs" "$WORK/results" || exit 1
mkfifo "$WORK/never"
exec {never}<>"$WORK/never"   # read -t on it is a sleep without a process

micros() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }

# A clean run's length, the median of five, sets the range of the delays.
lengths=()
for i in 1 2 3 4 5; do
  dir="$WORK/measure$i"
  sweep_setup "$dir" $((i % 2)) >/dev/null || exit 1
  start=$(micros)
  SIMPC_DIR="$dir/pc" TYM_DIR="$dir/tym" "$BIN/tym" /I >/dev/null 2>&1
  lengths+=($(( $(micros) - start )))
  rm -rf "$dir"
done
LENGTH=$(printf '%s\n' "${lengths[@]}" | sort -n | sed -n 3p)
RANGE=$(awk -v l="$LENGTH" -v f="$SPAN" 'BEGIN { printf "%d", l * f }')

# One run: fields  index midnight outcome said unlogged cleanexit killed
# delay_us error settimes.
run_one() {
  local i=$1 midnight=$(( $1 % 2 )) dir="$WORK/runs/$1" delay pid status killed=0 clean
  RANDOM=$(( SEED * 100003 + i ))
  delay=$(( (RANDOM * 32768 + RANDOM) % (RANGE + 1) ))
  sweep_setup "$dir" "$midnight" >/dev/null 2>&1 || { echo "$i $midnight other 0 0 -1 0 $delay 0 0"; return; }
  SIMPC_DIR="$dir/pc" TYM_DIR="$dir/tym" "$BIN/tym" /I >"$dir/killed.out" 2>&1 &
  pid=$!
  read -r -t "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))" -u "$never"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  (( status == 128 + 9 )) && killed=1
  clean=$(sweep_clean_run "$dir")
  # shellcheck disable=SC2046  # the fields, split on purpose
  set -- $(sweep_classify "$dir")
  echo "$i $midnight $1 $2 $3 $clean $killed $delay $4 $5"
  if [[ -z $KEEP && $1 == once && $2 == 0 && $3 == 0 && $clean == 0 ]]; then rm -rf "$dir"; fi
}

started=$(micros)
running=0
for (( i = 0; i < RUNS; i++ )); do
  if (( running >= JOBS )); then wait -n; (( running-- )); fi
  run_one "$i" >"$WORK/results/$i" &
  (( running++ ))
done
wait
cat "$WORK/results/"* | sort -n >"$WORK/results.txt"
elapsed=$(( ($(micros) - started) / 1000000 ))

echo "kill sweep: $RUNS runs of tym /I with -99 s due ($((RUNS / 2)) crossing midnight), $JOBS at once, ${elapsed} s"
echo "a clean run takes $((LENGTH / 1000)) ms; kills at a random moment from 0 to $((RANGE / 1000)) ms (seed $SEED)"
echo "kills that landed inside a run: $(awk '$7 == 1' "$WORK/results.txt" | wc -l) of $RUNS"
echo
sweep_table "$WORK/results.txt"
echo
details=$(awk '!($3 == "once" && $4 == 0 && $5 == 0 && $6 == 0)' "$WORK/results.txt")
if [[ -n $details ]]; then
  echo "runs not applied once cleanly (index midnight outcome said unlogged clean-exit killed delay-us error-hundredths settimes):"
  echo "$details"
  echo
fi
echo "work directory (results.txt, runs/INDEX of the runs above): $WORK"
