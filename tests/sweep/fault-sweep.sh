#!/usr/bin/env bash
# Fault-injection sweep of the daily correction: one `tym /I` with -99 s due
# is traced, then run again once for each system call picked (a name and its
# k-th call) with that call failing (strace -e inject), each on a fresh
# virtual simulated PC; then a clean `tym /I` and the classification of the
# clocks and the log. See README.md beside this script.
set -u

usage() {
  cat <<'TEXT'
usage: fault-sweep.sh BIN_DIR [--cap RUNS] [-j JOBS] [--only NAME[,NAME...]]
                      [--errno NAME=ERR[:ERR...]] [--said-pattern REGEX]
                      [--keep DIR] [--list]
  BIN_DIR         the build's bin directory (tym and simpc)
  --cap RUNS      at most this many injected runs (default 2000): every call
                  of a kind that comes at most 20 times (name and arguments
                  alike but for numbers and data), the first and last of
                  every kind, the calls around the rare ones, and the many
                  alike calls (clock readings) sampled evenly
  -j JOBS         runs at once (default 2)
  --only NAMES    inject only into these system calls
  --errno N=E:E   the errors injected into N (repeatable); defaults below
  --said-pattern  what the next run says of a correction that may not have
                  been made (extended regex, any case; default
                  'interrupted|may not have been made')
  --keep DIR      keep every run's directory under DIR
  --list          print the calls and the plan, run nothing
Injections run alternately with the calendar clock at 12:00:00 and at
00:00:30 (the correction then goes back across midnight).
TEXT
  exit 2
}

(( $# >= 1 )) || usage
BIN=$(cd "$1" 2>/dev/null && pwd) || { echo "fault-sweep: no directory $1" >&2; exit 2; }
shift
CAP=2000 JOBS=2 ONLY='' SAID_PATTERN='interrupted|may not have been made' KEEP='' LIST=0
declare -A ERRNOS=(
  [read]=EIO [pread64]=EIO [readv]=EIO [preadv]=EIO
  [write]=ENOSPC:EIO [pwrite64]=ENOSPC:EIO [writev]=ENOSPC:EIO
  [fsync]=EIO [fdatasync]=EIO [syncfs]=EIO [close]=EIO
  [open]=EACCES [openat]=EACCES [creat]=EACCES [mkdir]=EACCES [mkdirat]=EACCES
  [rename]=EACCES [renameat]=EACCES [renameat2]=EACCES [unlink]=EACCES [unlinkat]=EACCES
  [fchmod]=EPERM [chmod]=EPERM [getcwd]=EACCES [readlink]=EACCES
  [flock]=EINTR:ENOLCK [nanosleep]=EINTR [clock_nanosleep]=EINTR
  [dup]=EMFILE [getrandom]=EAGAIN [ioctl]=EIO
)
while (( $# > 0 )); do
  case $1 in
    --cap) CAP=$2; shift 2 ;;
    -j) JOBS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --errno) ERRNOS[${2%%=*}]=${2#*=}; shift 2 ;;
    --said-pattern) SAID_PATTERN=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    --list) LIST=1; shift ;;
    *) usage ;;
  esac
done
for program in tym simpc; do
  [[ -x $BIN/$program ]] || { echo "fault-sweep: no $BIN/$program" >&2; exit 2; }
done
command -v strace >/dev/null || { echo "fault-sweep: strace is needed" >&2; exit 2; }
# shellcheck source=tests/sweep/common.sh
source "$(dirname "$0")/common.sh"

# Calls whose failure keeps the process from starting or from having memory,
# or that cannot fail: not what the correction does.
EXCLUDED=" execve execveat brk mmap munmap mremap mprotect madvise arch_prctl set_tid_address set_robust_list
  rseq prlimit64 exit exit_group umask getpid getppid gettid getuid geteuid getgid getegid rt_sigaction
  rt_sigprocmask rt_sigreturn futex sched_yield uname "

WORK=${KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/fault-sweep.XXXXXX")}
mkdir -p "$WORK/runs" "$WORK/results" || exit 1
micros() { local t=${EPOCHREALTIME/[.,]/}; echo $((10#$t)); }

# The reference: the calls of one run, counted and in order.
sweep_setup "$WORK/reference" 0 >/dev/null || exit 1
SIMPC_DIR="$WORK/reference/pc" TYM_DIR="$WORK/reference/tym" \
  strace -f -qq -o "$WORK/trace.txt" "$BIN/tym" /I >/dev/null 2>&1
sweep_setup "$WORK/reference-count" 0 >/dev/null || exit 1
SIMPC_DIR="$WORK/reference-count/pc" TYM_DIR="$WORK/reference-count/tym" \
  strace -f -c -o "$WORK/counts.txt" "$BIN/tym" /I >/dev/null 2>&1

# The plan: "name k errno" lines, in the order of the calls. Calls are
# alike when their name and arguments agree but for numbers and data. A call
# whose kind comes at most 20 times is always taken, and so are the first
# and last of every kind and the calls just before and after each rare one;
# the many alike calls (the clock readings of a busy wait) are sampled
# evenly within what the cap leaves.
awk -v cap="$CAP" -v excluded="$EXCLUDED" -v only=",$ONLY," -v errnos="$(for n in "${!ERRNOS[@]}"; do
      printf '%s=%s ' "$n" "${ERRNOS[$n]}"; done)" '
  BEGIN {
    gsub(/[ \t\n]+/, " ", excluded)
    split(errnos, pairs, " ")
    for (i in pairs) { split(pairs[i], kv, "="); err[kv[1]] = kv[2] }
  }
  {
    line = $0
    sub(/^[0-9]+ +/, "", line)
    if (line ~ /^<\.\.\./ || line ~ /^\+\+\+/ || line ~ /^---/) next   # resumed calls, exits, signals
    if (!match(line, /^[a-z_0-9]+\(/)) next
    name = substr(line, 1, RLENGTH - 1)
    if (index(excluded, " " name " ")) next
    if (only != ",," && !index(only, "," name ",")) next
    sig = substr(line, RLENGTH + 1)
    gsub(/"([^"\\]|\\.)*"(\.\.\.)?/, "S", sig)
    gsub(/0x[0-9a-f]+/, "N", sig)
    gsub(/[0-9]+/, "N", sig)
    g = ++calls
    nameOf[g] = name
    kOf[g] = ++count[name]
    kind[g] = name " " sig
    if (!(kind[g] in kindCount)) first[kind[g]] = g
    kindCount[kind[g]]++
    lastOf[kind[g]] = g
  }
  function weight(g,   e) { return split(err[nameOf[g]] == "" ? "EIO" : err[nameOf[g]], e, ":") }
  function take(g) { if (!(g in pick)) { pick[g] = 1; used += weight(g) } }
  END {
    for (g = 1; g <= calls; g++) rare[g] = kindCount[kind[g]] <= 20
    for (g = 1; g <= calls; g++) {
      if (rare[g] || first[kind[g]] == g || lastOf[kind[g]] == g) take(g)
      if (!rare[g]) continue
      for (b = g - 1; b >= 1 && rare[b]; b--) ;
      if (b >= 1) take(b)
      for (a = g + 1; a <= calls && rare[a]; a++) ;
      if (a <= calls) take(a)
    }
    for (g = 1; g <= calls; g++) if (!(g in pick)) rest += weight(g)
    left = cap - used
    if (left > 0 && rest > 0) {
      stride = rest / left
      next_at = stride / 2
      for (g = 1; g <= calls && used < cap; g++) if (!(g in pick)) {
        seen += weight(g)
        if (seen >= next_at && used + weight(g) <= cap) { take(g); next_at += stride }
      }
    }
    for (g = 1; g <= calls; g++) if (g in pick) {
      n = split(err[nameOf[g]] == "" ? "EIO" : err[nameOf[g]], e, ":")
      for (x = 1; x <= n; x++) plan[++planned] = nameOf[g] " " kOf[g] " " e[x]
    }
    # More must-haves than the cap allows (nothing was sampled then):
    # thinned evenly.
    step = planned > cap ? planned / cap : 1
    for (p = 1; p <= planned; p += step) print plan[int(p)]
  }' "$WORK/trace.txt" >"$WORK/plan.txt"

echo "system calls of one tym /I with -99 s due (strace -f -c):"
sed -n '/^% time/,$p' "$WORK/counts.txt"
echo
PLANNED=$(wc -l <"$WORK/plan.txt")
echo "injections planned: $PLANNED (cap $CAP); per system call:"
awk '{ n[$1]++; if (!($1 in e) || !index(e[$1], $3)) e[$1] = e[$1] ($1 in e ? " " : "") $3 }
     END { for (k in n) printf "  %-16s %5d  %s\n", k, n[k], e[k] }' "$WORK/plan.txt" | sort
echo
if (( LIST )); then echo "plan: $WORK/plan.txt"; exit 0; fi

# One run: fields  index midnight outcome said unlogged cleanexit
# injected_exit name k errno error settimes.
run_one() {
  local i=$1 name=$2 k=$3 errno=$4 midnight=$(( $1 % 2 )) dir="$WORK/runs/$1" injected clean
  sweep_setup "$dir" "$midnight" >/dev/null 2>&1 || { echo "$i $midnight other 0 0 -1 -1 $name $k $errno 0 0"; return; }
  SIMPC_DIR="$dir/pc" TYM_DIR="$dir/tym" timeout 60 strace -f -qq --seccomp-bpf -o /dev/null \
    -e trace="$name" -e inject="$name:error=$errno:when=$k" "$BIN/tym" /I >"$dir/injected.out" 2>&1
  injected=$?
  clean=$(sweep_clean_run "$dir")
  # shellcheck disable=SC2046  # the fields, split on purpose
  set -- $(sweep_classify "$dir")
  echo "$i $midnight $1 $2 $3 $clean $injected $name $k $errno $4 $5"
  if [[ -z $KEEP && $1 == once && $2 == 0 && $3 == 0 && $clean == 0 ]]; then rm -rf "$dir"; fi
}

started=$(micros)
running=0
i=0
while read -r name k errno; do
  if (( running >= JOBS )); then wait -n; (( running-- )); fi
  run_one "$i" "$name" "$k" "$errno" >"$WORK/results/$i" &
  (( running++, i++ ))
done <"$WORK/plan.txt"
wait
cat "$WORK/results/"* | sort -n >"$WORK/results.txt"
elapsed=$(( ($(micros) - started) / 1000000 ))

echo "fault sweep: $PLANNED injected runs of tym /I with -99 s due, $JOBS at once, ${elapsed} s"
echo "injected runs that ended non-zero: $(awk '$7 != 0' "$WORK/results.txt" | wc -l)"
echo
sweep_table "$WORK/results.txt"
echo
details=$(awk '!($3 == "once" && $4 == 0 && $5 == 0 && $6 == 0)' "$WORK/results.txt")
if [[ -n $details ]]; then
  echo "runs not applied once cleanly, by outcome and call (count name errno calls):"
  echo "$details" | awk '{ key = $3 (($5) ? "+unlogged" : "") " " $8 " " $10; n[key]++;
                           ks[key] = ks[key] (n[key] <= 8 ? " " $9 : (n[key] == 9 ? " ..." : "")) }
                         END { for (k in n) printf "  %4d  %s  k:%s\n", n[k], k, ks[k] }' | sort -k2,2 -k1,1nr
  echo
  echo "(results.txt fields: index midnight outcome said unlogged clean-exit injected-exit name k errno error-hundredths settimes)"
fi
echo "work directory (plan.txt, trace.txt, results.txt, runs/INDEX of the runs above): $WORK"
