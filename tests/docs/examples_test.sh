#!/usr/bin/env bash
# Runs the examples of the README and of the manual pages as a newcomer would
# after the Quick start, on a throw-away machine: HOME, the XDG directories,
# SIMPC_DIR and TYM_DIR lie in a temporary directory, and the working
# directory holds only `build`, a link to the build tree.
#
# In the README an example is the code block (fenced or indented) that
# follows one of these lines:
#   <!-- example -->            shell commands, or a transcript when its lines
#                               start with "$ ": each such command runs and
#                               its standard output must be the lines below
#                               it (trailing blanks aside, which editors drop)
#   <!-- example: TYM.INI -->   the block is written to $TYM_DIR/TYM.INI
#   <!-- example: TYM.INI after -->  $TYM_DIR/TYM.INI must be the block
#   <!-- example: packaging/tym.service in /usr/local -->  the block must be
#                               the package's unit with /usr/local/bin for
#                               /usr/bin
# All of them run in order in one shell, as typed into one terminal, so an
# export carries on; every command must exit 0.
# In a manual page an example is an .EX/.EE block after the comment line
# .\" example; each page's run in a shell of its own with the programs on
# PATH, as installed.
#
# Usage: examples_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$1
build_dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "LINE<TAB>KIND" headers, each followed by its block's lines and a line "\x1e".
readme_blocks() {
  awk '
    function flush() { if (kind != "") { printf "%s\t%s\n", start, kind; printf "%s", body; print "\036" } kind = ""; body = ""; state = "" }
    /^<!-- example(: [^>]*)? -->$/ { flush(); kind = $0; sub(/^<!-- example:? ?/, "", kind); sub(/ ?-->$/, "", kind); if (kind == "") kind = "run"; state = "wait"; next }
    state == "wait" && /^```/ { state = "fenced"; start = NR + 1; next }
    state == "wait" && /^    / { state = "indented"; start = NR }
    state == "wait" && /^$/ { next }
    state == "wait" { printf "README.md:%d: an example marker without a code block\n", NR > "/dev/stderr"; bad = 1; kind = ""; state = ""; next }
    state == "fenced" && /^```/ { flush(); next }
    state == "fenced" { body = body $0 "\n"; next }
    state == "indented" && (/^    / || /^$/) { line = $0; sub(/^    /, "", line); body = body line "\n"; next }
    state == "indented" { flush() }
    END { flush(); exit bad }
  ' "$source_dir/README.md"
}

# The shell script of the README's examples, on standard output.
readme_script() {
  local n=0 header line kind where
  while IFS= read -r header; do
    where="README.md:${header%%$'\t'*}"
    kind=${header#*$'\t'}
    n=$((n + 1))
    local block=$tmp/block$n
    : >"$block"
    while IFS= read -r line && [ "$line" != $'\036' ]; do printf '%s\n' "$line" >>"$block"; done
    # Blank lines at the end of an indented block belong to the text after it.
    sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$block"
    echo "where='$where'"
    case $kind in
      run)
        if grep -q '^\$ ' "$block"; then
          transcript "$block" "$n"
        else
          cat "$block"
        fi ;;
      TYM.INI) echo "cp '$block' \"\$TYM_DIR/TYM.INI\"" ;;
      "TYM.INI after") echo "expect '$block' \"\$TYM_DIR/TYM.INI\"" ;;
      "packaging/tym.service in /usr/local")
        sed 's#/usr/bin/#/usr/local/bin/#' "$source_dir/packaging/tym.service" >"$block.unit"
        echo "expect '$block.unit' '$block'" ;;
      *) echo "echo '$where: unknown example kind: $kind'; false" ;;
    esac
  done < <(readme_blocks)
}

# A transcript block: each "$ command" runs, its output kept to compare with
# the lines that follow it.
transcript() {
  local block=$1 n=$2 i=0 line
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      i=$((i + 1))
      : >"$tmp/expected$n.$i"
      echo "${line#\$ } >'$tmp/actual$n.$i'"
      echo "expect '$tmp/expected$n.$i' '$tmp/actual$n.$i'"
    else
      printf '%s\n' "$line" >>"$tmp/expected$n.$i"
    fi
  done <"$block"
}

# The .\" example blocks of a manual page as shell lines, groff escapes undone.
man_script() {
  awk -v page="$(basename "$1")" '
    /^\.\\" example$/ { want = 1; next }
    want && /^\.EX$/ { inside = 1; printf "where=%s:%d\n", page, NR + 1; next }
    inside && /^\.EE$/ { inside = 0; want = 0; next }
    inside { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\\(dq/, "\""); gsub(/\\e/, "\\"); gsub(/\\&/, ""); print }
  ' "$1"
}

# A throw-away home in a directory of its own; the script runs with nothing of
# the caller's environment but a plain PATH.
run_fresh() {
  local name=$1 script=$2 path=$3 dir=$tmp/$1
  mkdir -m 700 "$dir" "$dir/home" "$dir/work"
  ln -s "$build_dir" "$dir/work/build"
  cat >"$dir/prelude" <<'PRELUDE'
set -eo pipefail
trap 'echo "$where: \"$BASH_COMMAND\" exited $?"' ERR
expect() {
  diff -u --ignore-trailing-space --label expected --label actual "$1" "$2" || { echo "$where: the output differs"; exit 1; }
}
PRELUDE
  (cd "$dir/work" && env -i PATH="$path" HOME="$dir/home" LANG=C.UTF-8 \
     XDG_CONFIG_HOME="$dir/home/.config" XDG_STATE_HOME="$dir/home/.local/state" \
     XDG_DATA_HOME="$dir/home/.local/share" XDG_CACHE_HOME="$dir/home/.cache" \
     SIMPC_DIR="$dir/home/.local/state/simpc" TYM_DIR="$dir/tym" \
     bash -c ". '$dir/prelude'; mkdir -m 700 \"\$TYM_DIR\"; . '$script'" >"$dir/log" 2>&1) || {
    echo "$name: FAILED"
    cat "$dir/log"
    return 1
  }
  echo "$name: $(grep -c '^where=' "$script") example(s) ran"
}

failed=0
readme_script >"$tmp/readme.sh"
# The README's commands find the programs only through its Quick start.
run_fresh readme "$tmp/readme.sh" /usr/bin:/bin || failed=1
for page in "$source_dir"/man/*.1; do
  name=$(basename "$page")
  man_script "$page" >"$tmp/$name.sh"
  run_fresh "$name" "$tmp/$name.sh" "$build_dir/bin:/usr/bin:/bin" || failed=1
done
exit "$failed"
