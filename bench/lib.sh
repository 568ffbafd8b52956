# Helpers of the benchmark scripts: timing, rows of the result table, and
# the bytes a run reads from files of a given name.
#
# Every figure is the median of RUNS runs with the spread (min-max), in ms.

# Runs "$@" RUNS times after `prepare` (not timed); prints the median and
# the spread in milliseconds.
prepare=true
measure() {
  local times=() start end
  for _ in $(seq "$runs"); do
    eval "$prepare"
    start=$(date +%s%N)
    "$@" < /dev/null > /dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
    printf "%.1f %.1f %.1f\n", t[int((NR + 1) / 2)] / 1000, t[1] / 1000, t[NR] / 1000 }'
}

# Peak resident set of one run, in KiB.
peak_kib() {
  eval "$prepare"
  /usr/bin/time -f %M -o "$scratch/.peak" "$@" < /dev/null > /dev/null 2>&1 || true
  cat "$scratch/.peak"
}

# row LABEL OURS PEERS PEER_NAME TARGET: one line of the table, to stdout.
row() {
  local label=$1 ours=($2) theirs=($3) peer=$4 target=$5
  local ratio
  ratio=$(awk -v a="${ours[0]}" -v b="${theirs[0]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  printf '| %s | %s (%s-%s) | %s | %s (%s-%s) | %s | %s |\n' "$label" "${ours[0]}" "${ours[1]}" "${ours[2]}" \
    "$peer" "${theirs[0]}" "${theirs[1]}" "${theirs[2]}" "$ratio" "$target"
}

# skipped LABEL REASON
skipped() { printf '| %s | skipped: %s | | | | |\n' "$1" "$2"; }

# bytes_read PATTERN "$@": runs "$@" under strace and prints the bytes that
# its reads returned from files whose name ends in PATTERN (a grep -E
# expression); "unknown" without strace.
bytes_read() {
  local pattern=$1
  shift
  command -v strace > /dev/null || { echo unknown; return; }
  strace -f -y -e trace=read,pread64,copy_file_range -o "$scratch/.trace" "$@" < /dev/null > /dev/null 2>&1 || true
  grep -E "^[0-9]+ +(read|pread64|copy_file_range)\([0-9]+<[^>]*($pattern)>" "$scratch/.trace" |
    sed -E 's/.*= ([0-9]+)$/\1/' | awk '$1 ~ /^[0-9]+$/ { n += $1 } END { printf "%d\n", n }'
}

# MiB allocated to a file (its blocks).
allocated_mib() { echo "$(( $(stat -c %b "$1") * 512 / 1048576 ))"; }
