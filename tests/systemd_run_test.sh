#!/bin/bash
# The installed units, run by a systemd user manager of the test's own: a
# path unit started for a missing file backs it up when it appears, when
# it is written and when it is replaced by a rename; its removal starts a
# run that writes nothing, and the unit goes on watching. The manager runs
# in a private mount namespace, with a runtime folder, a session bus and
# control groups of its own, so that nothing of the machine's own managers
# is touched; it runs as an ordinary process, never as process 1 (systemd's
# start-up as init would clean /tmp of the whole machine). keepgen and the
# units are installed into a scratch prefix in the build folder, where
# programs can run; the file backed up and the manager's runtime folder
# are in a scratch folder under /var/tmp, which a unit that hid /tmp or
# /var/tmp from keepgen (PrivateTmp=) would not reach.
# Skipped (77), with the reason, where no such manager can be started.
#
#   systemd_run_test.sh BUILD
set -euo pipefail

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

# Waits up to 10 s for a command to succeed.
await() {
  local _
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The part that runs inside the mount namespace: the manager, its bus and
# the cases. Arguments: the scratch folder, the install prefix, the
# manager's binary, the manager's control group in every hierarchy.
manager="" bus="" path_unit="" service="" groups=()
inside() {
  local scratch=$1 prefix=$2 systemd=$3
  groups=("${@:4}")
  manager_gone() { ! kill -0 "$manager" 2> /dev/null; }
  # shellcheck disable=SC2317 # run by the trap
  stop_manager() {
    trap '' INT TERM HUP
    # A user manager leaves on SIGTERM through exit.target, which stops
    # its units; what stays is killed with its process group here and
    # with its control group by the caller.
    if [ -n "$manager" ]; then
      kill -TERM -- "-$manager" 2> /dev/null || true
      await manager_gone || kill -KILL -- "-$manager" 2> /dev/null || true
    fi
    if [ -n "$bus" ]; then kill -TERM "$bus" 2> /dev/null || true; fi
    wait 2> /dev/null || true
  }
  trap stop_manager EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  local runtime=$scratch/runtime
  mount -t tmpfs -o mode=0700 keepgen-test "$runtime"
  # systemd --user refuses to start where the machine was not booted with
  # systemd, which it tells by /run/systemd/system; where that is missing,
  # a tmpfs of this namespace alone holds it.
  if [ ! -d /run/systemd/system ]; then
    if [ -d /run/systemd ]; then
      mount -t tmpfs -o mode=0755 keepgen-test /run/systemd
    else
      mount -t tmpfs -o mode=0755 keepgen-test /run
    fi
    mkdir -p /run/systemd/system
  fi

  # What the manager and the runs it starts write, to their output or to
  # the console, goes to a file of the test's, not to the machine's console.
  : > "$scratch/output"
  mount --bind "$scratch/output" /dev/console

  export HOME=$scratch/home XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME
  # The manager sees the installed units and the test's own few, nothing of
  # the machine's, and runs no generators.
  export SYSTEMD_UNIT_PATH=$prefix/lib/systemd/user:$scratch/units
  export SYSTEMD_GENERATOR_PATH=$scratch/none SYSTEMD_ENVIRONMENT_GENERATOR_PATH=$scratch/none
  [ "$(systemd-analyze --user unit-paths)" = "${SYSTEMD_UNIT_PATH/:/$'\n'}" ] ||
    fail "the manager would see units other than the test's: $(systemd-analyze --user unit-paths | tr '\n' ' ')"

  # The bus and the manager run in the manager's control groups: a
  # process enters them all before it becomes the bus or the manager.
  join_groups() {
    local group
    for group in "${groups[@]}"; do echo "$BASHPID" > "$group/cgroup.procs" || return 1; done
    [ "$(cgroup_places | grep -cv "/${scratch##*/}\$")" -eq 0 ] ||
      { echo "not in the manager's control groups:"; cat /proc/self/cgroup; return 1; }
  }
  local own_groups
  own_groups=$(cat /proc/self/cgroup)
  (join_groups && exec dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile) \
    > "$scratch/bus.log" 2>&1 < /dev/null &
  bus=$!
  await test -S "$runtime/bus" || { cat "$scratch/bus.log"; skip "no session bus could be started"; }
  # setsid: the manager leads a process group of its own.
  (join_groups && exec setsid "$systemd" --user --default-standard-output=inherit --default-standard-error=inherit) \
    >> "$scratch/output" 2>&1 < /dev/null &
  manager=$!
  manager_running() { systemctl --user is-system-running 2> /dev/null | grep -qx running; }
  if ! await manager_running; then
    tail -n 20 "$scratch/output"
    skip "no systemd user manager could be started here"
  fi
  [ "$(cat /proc/self/cgroup)" = "$own_groups" ] || fail "the manager moved processes outside its control group"
  echo "a systemd user manager of the test's own runs (pid $manager)"

  property() { systemctl --user show -p "$2" --value "$1"; }
  path_unit_waits() { [ "$(property "$path_unit" SubState)" = waiting ]; }
  show_and_fail() {
    systemctl --user status --no-pager "$path_unit" "$service" || true
    cat "$scratch/output"
    fail "$@"
  }
  # A run after the last one seen has ended, and file $1 holds $2.
  local last_run=""
  run_ended_leaving() {
    [ "$(property "$service" InvocationID)" != "$last_run" ] &&
      [ "$(property "$service" ActiveState)" != activating ] && [ "$(cat "$1" 2> /dev/null)" = "$2" ]
  }
  # After an action ($1), waits for a run of the service that has ended
  # and whose newest generation is number $2, holding $3; the run must
  # have succeeded.
  expect_run() {
    local next
    next=$generation$(printf %x $(($2 + 1)))
    await run_ended_leaving "$generation$2" "$3" ||
      show_and_fail "no run that left generation $2 holding \"$3\" after: $1"
    [ ! -e "$next" ] || show_and_fail "a generation too many after: $1"
    [ "$(property "$service" Result)" = success ] || show_and_fail "the run after \"$1\" did not succeed"
    last_run=$(property "$service" InvocationID)
    echo "$1: a run, generation $2 is the newest"
  }

  # A name that systemd-escape must escape: a dash and a blank.
  local folder=$scratch/files
  local file="$folder/my-app settings.conf"
  local instance
  instance=$(systemd-escape --path "$file")
  path_unit="keepgen@$instance.path"
  service="keepgen@$instance.service"
  local generation="$folder/my-app settings.B"

  mkdir "$folder"
  systemctl --user start "$path_unit"
  path_unit_waits || show_and_fail "$path_unit does not wait for a missing file"
  # A file that appears whole (renamed into place) is backed up whole.
  printf 'first\n' > "$folder/new" && mv "$folder/new" "$file"
  expect_run "the file appeared after the path unit started" 1 first
  printf 'second\n' > "$file"
  expect_run "a write to the file" 2 second
  printf 'third\n' > "$folder/new" && mv "$folder/new" "$file"
  expect_run "the file replaced by a rename" 3 third
  # Removed, the file is looked for once more and nothing is written; the
  # path unit goes on watching for it.
  rm "$file"
  expect_run "the file removed" 3 third
  await path_unit_waits || show_and_fail "$path_unit stopped watching once the file was removed"
  printf 'fourth\n' > "$folder/new" && mv "$folder/new" "$file"
  expect_run "the file back" 4 fourth
  echo "the path unit backs up $file"
}

# Prints, for every mounted control group hierarchy, the folder of this
# process's group in it.
cgroup_places() {
  local hierarchy place target fstype options item covered
  while IFS=: read -r _ hierarchy place; do
    while read -r target fstype options; do
      if [ -z "$hierarchy" ]; then
        [ "$fstype" = cgroup2 ] || continue
      else
        [ "$fstype" = cgroup ] || continue
        covered=yes
        for item in ${hierarchy//,/ }; do [[ ",$options," == *",$item,"* ]] || covered=""; done
        [ -n "$covered" ] || continue
      fi
      echo "$target${place%/}"
    done < <(findmnt -n -l -o TARGET,FSTYPE,FS-OPTIONS -t cgroup,cgroup2)
  done < /proc/self/cgroup
}
export -f cgroup_places

if [ "${2:-}" = --inside ]; then
  shift 2
  inside "$@"
  exit
fi

build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || skip "a user manager of the test's own needs root, for its mount namespace and control group"
systemd=""
for candidate in /usr/lib/systemd/systemd /lib/systemd/systemd; do
  [ -x "$candidate" ] && { systemd=$candidate; break; }
done
[ -n "$systemd" ] || skip "systemd is not installed (apt-get install systemd)"
for tool in unshare setsid dbus-daemon systemctl systemd-escape findmnt; do
  command -v "$tool" > /dev/null || skip "$tool is missing"
done
unshare --mount --propagation private true 2> /dev/null || skip "no mount namespace can be made here"

# The manager takes the control group it starts in as its own, and moves
# every other process in it into its init.scope: it gets a group of its
# own, a child of this test's group in every hierarchy.
mapfile -t places < <(cgroup_places)
[ ${#places[@]} -gt 0 ] || skip "no control group hierarchy is mounted here"

scratch=$(mktemp -d /var/tmp/keepgen-systemd.XXXXXX)
name=$(basename "$scratch")
prefix=""
inner=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  status=$?
  trap '' INT TERM HUP
  if [ -n "$inner" ]; then kill -TERM "$inner" 2> /dev/null || true; wait "$inner" 2> /dev/null || true; fi
  # The manager's group in every hierarchy it joined: what is left in it
  # (its services run in sessions of their own) is killed, then the
  # folders go, the innermost first.
  local found mounts pids _
  mapfile -t mounts < <(findmnt -n -l -o TARGET -t cgroup,cgroup2)
  mapfile -t found < <(find "${mounts[@]}" -xdev -type d -name "$name" -prune 2> /dev/null)
  if [ ${#found[@]} -gt 0 ]; then
    for _ in $(seq 50); do
      mapfile -t pids < <(find "${found[@]}" -name cgroup.procs -exec cat {} + 2> /dev/null)
      [ ${#pids[@]} -eq 0 ] && break
      kill -KILL "${pids[@]}" 2> /dev/null || true
      sleep 0.1
    done
    find "${found[@]}" -depth -type d -exec rmdir {} + 2> /dev/null ||
      echo "left behind: control groups ${found[*]}"
  fi
  rm -rf "$scratch" ${prefix:+"$prefix"}
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

groups=()
for place in "${places[@]}"; do
  mkdir "$place/$name" 2> /dev/null || skip "no control group can be made in $place"
  # A new cpuset group of cgroup v1 starts with no processors and memory
  # nodes, and takes no process until it is given its parent's.
  for setting in cpuset.cpus cpuset.mems; do
    [ ! -f "$place/$setting" ] || cat "$place/$setting" > "$place/$name/$setting"
  done
  groups+=("$place/$name")
done
mkdir -m 0700 "$scratch/runtime"
mkdir "$scratch/home" "$scratch/none" "$scratch/units"
# Of the distribution's user units only its targets (services require
# basic.target), and the service that lets the manager exit.
for unit in default.target basic.target paths.target sockets.target timers.target shutdown.target \
            exit.target systemd-exit.service; do
  for folder in /usr/lib/systemd/user /lib/systemd/user; do
    [ -f "$folder/$unit" ] && { ln -s "$folder/$unit" "$scratch/units/$unit"; break; }
  done
done
prefix=$(mktemp -d "$build/systemd-run-test.XXXXXX")
cmake --install "$build" --prefix "$prefix" > /dev/null

unshare --mount --propagation private "$BASH" "$0" "$build" --inside "$scratch" "$prefix" "$systemd" "${groups[@]}" &
inner=$!
status=0
wait "$inner" || status=$?
inner=""
exit "$status"
