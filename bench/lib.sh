# Helpers of the benchmark scripts: timing in turns, rows of the result
# table with their verdicts, and counts of what a run reads and calls.
#
# Needs $floor (the compiled bench/floor.c), $runs and $scratch. Every
# time is the median of $runs runs with the spread (min-max), in ms; every
# ratio the median of the ratios of the runs taken pair by pair.

# pair PREPARE A... -- B...: runs A and B in turns (A B A B ...), each
# after PREPARE (a shell command, not timed), without a terminal; prints
# "A_median A_min A_max B_median B_min B_max ratio".
pair() { "$floor" time "$runs" "$@"; }

# verdict VALUE TARGET: "yes" when VALUE meets TARGET ("<= 1.5", "< 0.01",
# or a number it must equal), "no" when not, "" for "(reported)".
verdict() {
  awk -v value="$1" -v target="$2" 'BEGIN {
    if (target !~ /[0-9]/ || value !~ /^[0-9.]+$/) { print ""; exit }
    split(target, part, " ")
    if (part[1] == "<=") met = value + 0 <= part[2] + 0
    else if (part[1] == "<") met = value + 0 < part[2] + 0
    else met = value + 0 == part[1] + 0
    print (met ? "yes" : "no") }'
}

# pair_row LABEL PEER TARGET FIGURES: one line of the table from pair's
# figures, to stdout; the verdict judges the ratio.
pair_row() {
  local label=$1 peer=$2 target=$3 f=($4)
  printf '| %s | %s (%s-%s) | %s | %s (%s-%s) | %s | %s | %s |\n' "$label" "${f[0]}" "${f[1]}" "${f[2]}" \
    "$peer" "${f[3]}" "${f[4]}" "${f[5]}" "${f[6]}" "$target" "$(verdict "${f[6]}" "$target")"
}

# value_row LABEL OURS PEER PEER_FIGURE RATIO TARGET JUDGED: a line of
# figures that are not times; the verdict judges JUDGED (the ratio, or
# keepgen's own figure where the target is a count).
value_row() {
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$4" "$5" "$6" "$(verdict "$7" "$6")"
}

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ms A B: A - B, as a time.
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }

# mib KIB: KiB as MiB, to one place.
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# skipped LABEL REASON
skipped() { printf '| %s | skipped: %s | | | | | |\n' "$1" "$2"; }

# ratio A B, to three places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# Peak resident set of one run, in KiB.
prepare=true
peak_kib() {
  eval "$prepare"
  /usr/bin/time -f %M -o "$scratch/.peak" "$@" < /dev/null > /dev/null 2>&1 || true
  cat "$scratch/.peak"
}

# bytes_read PATTERN "$@": runs "$@" under strace and prints the bytes that
# its reads returned from files whose name ends in PATTERN (a grep -E
# expression); "unknown" without strace.
bytes_read() {
  local pattern=$1
  shift
  command -v strace > /dev/null || { echo unknown; return; }
  strace -f -y -e trace=read,pread64,copy_file_range -o "$scratch/.trace" "$@" < /dev/null > /dev/null 2>&1 || true
  { grep -E "^[0-9]+ +(read|pread64|copy_file_range)\([0-9]+<[^>]*($pattern)>" "$scratch/.trace" || true; } |
    sed -E 's/.*= ([0-9]+)$/\1/' | awk '$1 ~ /^[0-9]+$/ { n += $1 } END { printf "%d\n", n }'
}

# calls_per_file COUNT "$@": runs "$@" without a terminal under strace -c -f
# and prints its system calls divided by COUNT, then the same for each call
# by name, most frequent first ("openat 6.0, read 4.0, ...").
calls_per_file() {
  local count=$1
  shift
  { setsid -w strace -c -f -S calls -o "$scratch/.calls" "$@" < /dev/null 2>&1 > /dev/null | cat > /dev/null; } || true
  awk -v n="$count" '$NF == "total" { total = $4 }
    NR > 2 && $1 !~ /^-/ && $NF != "total" && $4 / n >= 0.05 { names = names sep $NF " " sprintf("%.1f", $4 / n); sep = ", " }
    END { printf "%.1f\n%s\n", total / n, names }' "$scratch/.calls"
}

# MiB allocated to a file (its blocks).
allocated_mib() { echo "$(( $(stat -c %b "$1") * 512 / 1048576 ))"; }
