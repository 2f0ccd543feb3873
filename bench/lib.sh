# Benchmark harness: sourced by bench/run.sh.
#
# row NAME TARGET QZDD_CMD PEER_CMD
#   Runs both commands REPEAT times, alternating them so that both see the
#   same cache and load conditions, and prints the median wall time of each
#   and their ratio (qzdd / peer). TARGET is the ratio the row should reach
#   (qzdd time at most TARGET x peer time); "-" when the row only informs.
#   A command that fails ends the row with an error instead of a ratio.
#
# Commands run through bash -c with stdout sent to /dev/null.

REPEAT=${REPEAT:-5}
BENCH_FAILED=0

_now_ns() { date +%s%N; }

_time_cmd() {
  local start end
  start=$(_now_ns)
  if ! bash -c "$1" >/dev/null 2>>"${BENCH_LOG:-/dev/null}"; then
    echo "FAIL"
    return
  fi
  end=$(_now_ns)
  echo $(((end - start) / 1000))
}

_median() {
  sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'
}

bench_header() {
  printf '%-34s %12s %12s %8s %8s %s\n' "row" "qzdd ms" "peer ms" "ratio" "target" "verdict"
}

row() {
  local name=$1 target=$2 ours=$3 peer=$4
  local i t ours_times=() peer_times=() failed=""
  for ((i = 0; i < REPEAT; i++)); do
    t=$(_time_cmd "$ours"); [ "$t" = FAIL ] && failed="qzdd"; ours_times+=("$t")
    t=$(_time_cmd "$peer"); [ "$t" = FAIL ] && failed="${failed:+$failed+}peer"; peer_times+=("$t")
    [ -n "$failed" ] && break
  done
  if [ -n "$failed" ]; then
    printf '%-34s %s\n' "$name" "error: $failed command failed"
    BENCH_FAILED=1
    return
  fi
  local om pm
  om=$(printf '%s\n' "${ours_times[@]}" | _median)
  pm=$(printf '%s\n' "${peer_times[@]}" | _median)
  awk -v n="$name" -v o="$om" -v p="$pm" -v t="$target" 'BEGIN {
    r = (p > 0) ? o / p : 0
    v = (t == "-") ? "" : ((r <= t) ? "ok" : "SLOW")
    printf "%-34s %12.1f %12.1f %8.3f %8s %s\n", n, o / 1000, p / 1000, r, t, v
  }'
}
