# Benchmark harness: sourced by bench/run.sh.
#
# row NAME TARGET QZDD_CMD PEER_CMD [QZDD_PREP [PEER_PREP]]
#   Runs both commands REPEAT times, alternating them so that both see the
#   same cache and load conditions, and prints the median wall time of each
#   and their ratio (qzdd / peer). TARGET is the ratio the row should reach
#   (qzdd time at most TARGET x peer time); "-" when the row only informs.
#   A command that fails ends the row with an error instead of a ratio.
#   A PREP command runs before every run of its command, outside the timed
#   part: the set-up a run needs (a listener, a fresh target, damage to
#   repair). It runs in the harness's own shell, so what it starts in the
#   background outlives it, and its variables reach the next PREP. Empty:
#   nothing to prepare.
#
# Timed commands run through bash -c with stdout sent to /dev/null. The
# clock is bash's own (EPOCHREALTIME), read without starting a process.
REPEAT=${REPEAT:-5}
BENCH_FAILED=0

# Runs the set-up $2 (if any) untimed, then times $1; sets _t to the
# microseconds taken, or FAIL.
_time_cmd() {
  if [ -n "${2:-}" ] && ! eval "$2" >/dev/null 2>>"${BENCH_LOG:-/dev/null}"; then
    _t=FAIL
    return
  fi
  local start=${EPOCHREALTIME/[^0-9]/} end
  if ! bash -c "$1" >/dev/null 2>>"${BENCH_LOG:-/dev/null}"; then
    _t=FAIL
    return
  fi
  end=${EPOCHREALTIME/[^0-9]/}
  _t=$((10#$end - 10#$start))
}

_median() {
  sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print int((a[NR/2]+a[NR/2+1])/2)}'
}

bench_header() {
  printf '%-34s %12s %12s %8s %8s %s\n' "row" "qzdd ms" "peer ms" "ratio" "target" "verdict"
}

row() {
  local name=$1 target=$2 ours=$3 peer=$4 ours_prep=${5:-} peer_prep=${6:-}
  local i _t ours_times=() peer_times=() failed=""
  for ((i = 0; i < REPEAT; i++)); do
    _time_cmd "$ours" "$ours_prep"; [ "$_t" = FAIL ] && failed="qzdd"; ours_times+=("$_t")
    _time_cmd "$peer" "$peer_prep"; [ "$_t" = FAIL ] && failed="${failed:+$failed+}peer"; peer_times+=("$_t")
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
