#!/usr/bin/env bash
# The bash completion file of search: it loads in bash without a word on standard
# error, and completes options, directories after -d and files after -f (names
# with blanks included). Usage: completion_test.sh <completion file>
set -euo pipefail
file=$(realpath "$1")
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

bash -n "$file" || fail "bash -n found a syntax error"
err=$(bash --norc --noprofile -c 'set -u; source "$1"; complete -p search' _ "$file" 2>&1 >/dev/null)
[ -z "$err" ] || fail "loading printed: $err"
out=$(bash --norc --noprofile -c 'source "$1"; complete -p search' _ "$file")
[ "$out" = "complete -F _swarmsearch_search search" ] || fail "registered as: $out"

scratch=$(mktemp -d /tmp/completion_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/alpha" "$scratch/alps" "$scratch/with blank" "$scratch/beta"
touch "$scratch/alfile"

# complete <expected, one per line> <words...>: the last word is the one completed.
complete_words() {
  local expected=$1
  shift
  local got
  got=$(
    cd "$scratch"
    bash --norc --noprofile -c '
      set -u
      source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _swarmsearch_search
      printf "%s\n" "${COMPREPLY[@]+"${COMPREPLY[@]}"}" | LC_ALL=C sort' _ "$file" "$@"
  )
  [ "$got" = "$expected" ] || fail "completing [$*]: got [$got], expected [$expected]"
}

complete_words $'alpha\nalps' search -d al
complete_words 'with blank' search -p '*.h' -d wi
complete_words $'alpha\nalps\nbeta\nwith blank' search -d ''
complete_words $'--one-file-system\n--ordered' search --o
complete_words '--version' search -d . --v
complete_words $'--all-texts\n--files-with-matches\n--help\n--ignore-case\n--index\n--index-dir\n--index-drop\n--index-info\n--io-depth\n--json\n--max-files\n--no-progress\n--null\n--one-file-system\n--ordered\n--regex\n--stats\n--timeout\n--version\n-0\n-E\n-d\n-e\n-f\n-h\n-i\n-l\n-p\n-r\n-s\n-t\n-x' search -d . -
complete_words $'--all-texts' search -d . --a
complete_words $'alfile\nalpha\nalps' search -d . -f al
complete_words $'with blank' search -e x -f wi
complete_words '' search -e al
complete_words '' search --timeout 1
complete_words '' search --max-files 1
complete_words '' search -s al
complete_words '' search -t 1
complete_words '' search --io-depth 1
complete_words '' search -p al
echo "completion checks passed"
