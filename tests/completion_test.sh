#!/bin/bash
# The bash completion files as installed into a scratch prefix: sourced,
# they complete keepgen and keepgen-history, an option's prefix with the
# options, other words with the names of files and folders (after "--",
# with names alone), but never generations nor keepgen's temporary files.
# Where bash-completion is installed, its own loader
# must find them where the install put them.
#
#   completion_test.sh BUILD
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/keepgen-completion-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
completions=$prefix/share/bash-completion/completions
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

for command in keepgen keepgen-history; do
  # shellcheck source=/dev/null
  source "$completions/$command" || { echo "FAILED: $completions/$command is not installed or does not source"; exit 1; }
done
[ "$(complete -p keepgen)" = "complete -o filenames -F _keepgen keepgen" ] || fail "complete -p keepgen: $(complete -p keepgen)"
[ "$(complete -p keepgen-history)" = "complete -o filenames -F _keepgen_history keepgen-history" ] ||
  fail "complete -p keepgen-history: $(complete -p keepgen-history)"

# The words of a command line, the one being completed last ('' for a new
# word), as bash hands them to a completion function ("--show=" arrives as
# "--show" "="); prints the candidates sorted, joined by "|".
candidates() {
  local COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*" COMP_POINT COMPREPLY=() spec
  COMP_POINT=${#COMP_LINE}
  spec=$(complete -p "$1")
  spec=${spec##*-F }
  "${spec%% *}" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|'
}

mkdir "$prefix/work" "$prefix/work/sub"
cd "$prefix/work"
touch app.conf app.B1 app.Bff .app.B2.keepgen-n-Ab12Cd "my file.conf" -- --odd.conf
while IFS=';' read -r expected words; do
  eval "set -- $words"
  [ "$(candidates "$@")" = "$expected" ] || fail "$words: \"$(candidates "$@")\", not \"$expected\""
done << 'EOF'
app.conf;keepgen ap
;keepgen .ap
my file.conf;keepgen my
sub;keepgen s
--odd.conf|-V;keepgen -
-V;keepgen app.conf -V
;keepgen app.conf -v
--odd.conf|app.conf|my file.conf|sub;keepgen app.conf ''
--restore;keepgen-history --re
--in-place;keepgen-history --restore 3 --in
--limit;keepgen-history --restore 3 --l
--diff;keepgen-history app.conf --d
--|--diff|--end-restore|--force|--help|--in-place|--limit|--restore|--show|--version;keepgen-history --
;keepgen-history --show ''
;keepgen-history --show =
;keepgen-history --restore 3 --limit ''
app.conf;keepgen-history --diff 2 ap
;keepgen-history .app
--odd.conf|app.conf|my file.conf|sub;keepgen-history ''
sub;keepgen-history s
--odd.conf;keepgen-history -- --
EOF
# /V, which keepgen also takes, beside the names at the root.
case "|$(candidates keepgen /)|" in
  *"|/V|"*"|/etc|"* | *"|/etc|"*"|/V|"*) ;;
  *) fail "keepgen /: no /V beside the root's names" ;;
esac

loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
  # bash-completion looks in XDG_DATA_DIRS/bash-completion/completions, where
  # the install puts the files under its prefix's share/.
  for command in keepgen keepgen-history; do
    function=_${command//-/_}
    found=$(env -i HOME="$prefix/work" PATH="$PATH" XDG_DATA_DIRS="$prefix/share" bash -c \
      'source "$1" && { _completion_loader "$2" || true; } && shopt -s extdebug && declare -F "$3"' \
      loader "$loader" "$command" "$function")
    [ "${found##* }" = "$completions/$command" ] || fail "bash-completion's loader did not load $completions/$command: $found"
  done
else
  echo "bash-completion is not installed: its loader was not tried (apt-get install bash-completion)"
fi
[ "$failures" -eq 0 ] || exit 1
echo "both programs complete, from where bash-completion finds them"
