#!/usr/bin/env bash
# Rejects status numbers written as bare literals in the code: a status is a
# named code of libpal/comm/status_table.inc (qz_code) or a typed result of
# its own family, never a number that a reader has to look up. Also keeps
# allocation failure to its one place (qz_alloc in libpal/comm/comm.h) and
# the general failure code, which says nothing, out of use.
#
#   scripts/check_status.sh [FILE...]     default: every C++ file below src/
#   scripts/check_status.sh --baseline    only what the baseline does not hold
#   scripts/check_status.sh --write-baseline
#
# Prints each offending line as FILE:LINE: TEXT and exits 1 when there is one.
#
# Older code still holds such numbers, being converted file by file. The
# baseline (scripts/status_baseline.txt: "COUNT FILE" per file) counts what
# each file holds today; with --baseline a file fails only when it holds
# more than its count, so new bare numbers are rejected while the old ones
# go. --write-baseline records the counts after a conversion (they should
# only ever fall).
set -euo pipefail
cd "$(dirname "$0")/.."
baseline_file=scripts/status_baseline.txt
if [ "${1:-}" = --baseline ] || [ "${1:-}" = --write-baseline ]; then
  mode=$1
  report=$(bash "$0" || true)
  counts=$(printf '%s\n' "$report" | grep -E '^[^=][^:]*:[0-9]+:' | cut -d: -f1 | sort | uniq -c |
           awk '{print $1, $2}')
  if [ "$mode" = --write-baseline ]; then
    printf '%s\n' "$counts" | grep -v '^$' >"$baseline_file" || true
    echo "baseline: $(awk '{n += $1} END {print n + 0}' "$baseline_file") sites in $(wc -l <"$baseline_file") files"
    exit 0
  fi
  over=$(printf '%s\n' "$counts" | awk 'NR == FNR { if ($2 != "") known[$2] = $1; next }
                                         $2 != "" && $1 > known[$2] + 0 { print $2 " holds " $1 ", baseline " known[$2] + 0 }' \
         "$baseline_file" -)
  if [ -n "$over" ]; then
    echo "bare status numbers beyond the baseline ($baseline_file):"
    printf '%s\n' "$over"
    for f in $(printf '%s\n' "$over" | awk '{print $1}'); do printf '%s\n' "$report" | grep "^$f:" || true; done
    exit 1
  fi
  exit 0
fi
if (($#)); then files=("$@"); else mapfile -t files < <(git ls-files 'src/*.cc' 'src/*.h' 'src/*.inc'); fi
status=0
check() {  # check DESCRIPTION REGEX [EXCLUDED_PATH_REGEX]
  local what=$1 re=$2 skip=${3:-^$} hits
  hits=$(printf '%s\n' "${files[@]}" | grep -Ev "$skip" | xargs -r grep -nE "$re" /dev/null |
         grep -vE '^[^:]+:[0-9]+:\s*//' || true)
  if [ -n "$hits" ]; then
    echo "== $what"
    echo "$hits"
    status=1
  fi
}
check "a negative number returned: return a named code (qz_code) or a typed result" \
      'return[ (]+-[0-9]'
check "a status number recorded or answered as a literal: name it (qz_code)" \
      '(VPERROR_SET|vperror_set|QZ_FAIL|vperror_vset|answer|fail_with)\((.*,)?\s*-[0-9]+\s*[,)]' 'src/lib/libpal/comm/'
check "a status compared with a literal: compare with its name (qz_code)" \
      '(code|rc|ret|result|status|err|errno_|res)\)?\s*[!=]=\s*-([2-9]|[1-9][0-9]+)\b'
check "the general failure code says nothing: name what failed" \
      'QZ_ERR_FAIL\b' 'src/lib/libpal/comm/'
check "allocation failure is handled in one place (qz_alloc)" \
      'catch\s*\(\s*(const\s+)?std::bad_alloc' 'src/lib/libpal/comm/'
exit $status
