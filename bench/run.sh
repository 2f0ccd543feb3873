#!/usr/bin/env bash
# Runs qzdd and the peer tools on the same data in one run and prints, per
# row, the median wall time of each and the ratio qzdd/peer.
#
#   bench/run.sh [QZDD_BINARY]
#
# Environment: REPEAT (runs per command, default 5), BENCH_DIR (scratch
# directory, default /dev/shm/qzdd-bench), BENCH_MB (size of the data file,
# default 1024), BENCH_ROWS (names of the rows/*.sh files to run, e.g.
# "vm ext"; default all).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qzdd=${1:-$here/../build/release/bin/qzdd}
[ -x "$qzdd" ] || { echo "no qzdd binary at $qzdd (run scripts/build.sh first)" >&2; exit 2; }
qzdd=$(cd "$(dirname "$qzdd")" && pwd)/$(basename "$qzdd")

# shellcheck source=bench/lib.sh
. "$here/lib.sh"

dir=${BENCH_DIR:-/dev/shm/qzdd-bench}
mb=${BENCH_MB:-1024}
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
export BENCH_LOG=$dir/bench.log

data=$dir/data.bin
head -c "$((mb * 1048576))" /dev/urandom >"$data"

bench_header
row "start-up (-v)" - "$qzdd -v" "dd --version"
for f in "$here"/rows/*.sh; do
  [ -e "$f" ] || continue
  if [ -n "${BENCH_ROWS:-}" ]; then
    case " $BENCH_ROWS " in *" $(basename "$f" .sh) "*) ;; *) continue ;; esac
  fi
  # shellcheck disable=SC1090
  . "$f"
done
exit "$BENCH_FAILED"
