#!/usr/bin/env bash
# The long soak: tym_soak over several seeds, one after the other, each with
# its sessions spread over JOBS worker processes; sums the figures.
#
#   tests/soak/long.sh BUILD_DIR [-n RUNS] [-s "SEED SEED..."] [-j JOBS] [--keep]
#
# RUNS (default 200000) are split evenly over the seeds (default 1 2 3 4);
# JOBS defaults to the number of processors. Each seed's whole output stays
# in LOGDIR (printed at the end). Exit code 0 when no seed found a violation.
set -u
usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage
build=$1; shift
runs=200000 seeds="1 2 3 4" jobs=$(nproc) keep=
while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -s) seeds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --keep) keep=--keep; shift ;;
    *) usage ;;
  esac
done
soak=$build/bin/tym_soak
[ -x "$soak" ] || { echo "long.sh: no $soak (build the target tym_soak)" >&2; exit 2; }
nseeds=$(wc -w <<<"$seeds")
per=$(( (runs + nseeds - 1) / nseeds ))
logdir=$(mktemp -d "${TMPDIR:-/tmp}/tym_soak_long.XXXXXX")
status=0
start=$(date +%s)
for seed in $seeds; do
  echo "seed $seed: $per runs, $jobs jobs ($(date +%T))"
  "$soak" --seed "$seed" --runs "$per" -j "$jobs" --quiet $keep --show 5 --bin "$build/bin" >"$logdir/seed$seed.txt" 2>&1 || status=1
  sed -n '/^tym_soak: figures of seed/,$p' "$logdir/seed$seed.txt" | tail -n +2
done
echo
echo "all seeds ($seeds), $(( $(date +%s) - start )) s:"
cat "$logdir"/seed*.txt | awk '
  /^tym_soak: figures of seed/ { summary = 1; next }
  !summary { next }
  /^  runs / { runs += $2; sessions += $4; years += $6; kills += $9; readings += $11 }
  /^  corrections due / { due += $3; made += $7; notmade += $13; checks += $17 }
  /^  exit codes:/ { for (i = 3; i <= NF; i++) { split($i, p, ":"); code[p[1]] += p[2] } }
  /^ +[0-9]+  / && !/violations in all/ {
    n = $1; $1 = ""; name = substr($0, 2)
    if (!(name in count)) order[++names] = name
    count[name] += n
  }
  /violations in all/ { all += $1; summary = 0 }
  END {
    printf "  runs %d in %d sessions, %.1f simulated years, %d killed, %d reference readings\n", runs, sessions, years, kills, readings
    printf "  corrections due %d: made %d, said not made %d; DOS clock checks %d\n", due, made, notmade, checks
    printf "  exit codes:"; for (c in code) printf " %s:%d", c, code[c]; printf "\n"
    for (i = 1; i <= names; i++) printf "  %6d  %s\n", count[order[i]], order[i]
    printf "  %6d  violations in all\n", all
  }'
echo "logs (with the first violations of each seed in full): $logdir"
exit $status
