#!/bin/sh
# Where systemd is the init system and the test runs as root: a path unit
# for a sample file, installed at run time only (under /run), backs the
# file up when it is written. Skipped (77) elsewhere.
set -eu
build=$1
[ "$(ps -p 1 -o comm= 2> /dev/null)" = systemd ] || { echo "skipped: systemd is not the init system here"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to start system units"; exit 77; }
folder=$(mktemp -d "${TMPDIR:-/tmp}/keepgen-systemd-XXXXXX")
units=/run/systemd/system
instance=$(systemd-escape --path "$folder/app.conf")
cleanup() {
  systemctl stop "keepgen@$instance.path" "keepgen@$instance.service" 2> /dev/null || true
  rm -f "$units/keepgen@.service" "$units/keepgen@.path"
  systemctl daemon-reload || true
  rm -rf "$folder"
}
trap cleanup EXIT INT TERM HUP
sed "s#@KEEPGEN_BINARY@#$build/keepgen#" "$(dirname "$0")/../systemd/keepgen@.service.in" > "$units/keepgen@.service"
cp "$(dirname "$0")/../systemd/keepgen@.path" "$units/keepgen@.path"
systemctl daemon-reload
printf 'first\n' > "$folder/app.conf"
systemctl start "keepgen@$instance.path"
printf 'second\n' > "$folder/app.conf"
for _ in $(seq 50); do [ -f "$folder/app.B1" ] && break; sleep 0.1; done
[ "$(cat "$folder/app.B1" 2> /dev/null)" = second ] || { echo "no generation after a write"; exit 1; }
echo "a write to the file made a generation"
