#!/bin/sh
# Installs a build into a scratch prefix and runs the installed keepgen: it
# must find its catalogue from its own location and back a file up.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/keepgen-prefix-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for file in bin/keepgen bin/keepgen-history share/keepgen/keepgen.cat share/man/man1/keepgen.1 \
            share/man/man1/keepgen-history.1 share/doc/keepgen/README.md; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
mkdir "$prefix/work"
cd "$prefix/work"
status=0
# Without a terminal (setsid), only what needs a person goes to standard
# error, each message joined to its report.
errors=$(setsid -w "$prefix/bin/keepgen" missing.ini 2 2>&1 >/dev/null < /dev/null) || status=$?
expected="Cannot open missing.ini: The file or its folder does not exist."
[ "$errors" = "$expected" ] || { echo "unexpected standard error: $errors"; exit 1; }
[ "$status" -eq 5 ] || { echo "unexpected status $status for a missing file"; exit 1; }
printf 'settings\n' > app.ini
"$prefix/bin/keepgen" app.ini 2 < /dev/null
cmp app.ini app.B1
[ "$("$prefix/bin/keepgen-history" --show 1 app.ini)" = settings ] || { echo "the installed keepgen-history does not show B1"; exit 1; }
echo "installed keepgen works with its catalogue, and keepgen-history beside it"
