#!/bin/sh
# The systemd units as installed into a scratch prefix: each template,
# instantiated for a sample file, must pass systemd-analyze verify, which
# also checks that ExecStart names the installed keepgen.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/keepgen-units-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for manager in system user; do
  for kind in service path timer; do
    [ -f "$prefix/lib/systemd/$manager/keepgen@.$kind" ] || { echo "not installed: lib/systemd/$manager/keepgen@.$kind"; exit 1; }
  done
  grep -qx "ExecStart=$prefix/bin/keepgen /V %f \${KEEPGEN_LIMIT}" "$prefix/lib/systemd/$manager/keepgen@.service" ||
    { echo "ExecStart does not name the installed keepgen"; exit 1; }
  # keepgen must reach files anywhere: the service takes only settings
  # that cannot hide or freeze a path (no PrivateTmp=, ProtectSystem=,
  # ReadOnlyPaths=, ...).
  settings=$(sed -n '/^\[Service\]/,/^\[/{/^[A-Za-z]/s/=.*//p}' "$prefix/lib/systemd/$manager/keepgen@.service" | sort | tr '\n' ' ')
  [ "$settings" = "CPUWeight Environment ExecStart IOSchedulingClass NoNewPrivileges Type " ] ||
    { echo "the $manager service has settings beyond those that cannot hide a path: $settings"; exit 1; }
done
if ! command -v systemd-analyze > /dev/null; then
  echo "systemd-analyze is missing: the units were not verified (apt-get install systemd)"
  exit 77
fi
instances=$prefix/instances
mkdir "$instances"
touch "$prefix/sample.conf"
instance=$(systemd-escape --path "$prefix/sample.conf")
for kind in service path timer; do
  cp "$prefix/lib/systemd/system/keepgen@.$kind" "$instances/keepgen@$instance.$kind"
done
systemd-analyze verify --man=no "$instances/keepgen@$instance.service" "$instances/keepgen@$instance.path" \
  "$instances/keepgen@$instance.timer"
echo "the installed units verify"
