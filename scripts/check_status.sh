#!/usr/bin/env bash
# Rejects status numbers written as bare literals in the code: a status is a
# named code of libpal/comm/status_table.inc (qz_code) or a typed result of
# its own family, never a number that a reader has to look up. Also keeps
# allocation failure to its one place (qz_alloc in libpal/comm/comm.h) and
# the general failure code, which says nothing, out of use.
#
#   scripts/check_status.sh [FILE...]     default: every C++ file below src/
#
# Prints each offending line as FILE:LINE: TEXT and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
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
