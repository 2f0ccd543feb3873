#!/usr/bin/env bash
# Installs what the tests need, then:
#  0. scripts/check_status.sh against its baseline: no new bare status
#     numbers in the code;
#  1. a Release build with every test through CTest;
#  2. the unit and e2e tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#  3. the unit tests under ThreadSanitizer (the e2e suite too with
#     QZ_TSAN_E2E=1: it doubles the run's length on a 2-core machine, and
#     the unit suites already drive the threaded pieces: the server's
#     sessions, the transfer pipeline, the hash engines);
#  4. each libFuzzer target for a short run over its seed corpus.
# The sanitizer and fuzz trees build only what they run. A sanitizer report
# ends the process with a status no test expects (86 ASan and LeakSanitizer,
# 87 UBSan, 88 TSan; tests/e2e/run.h knows them), so a report in qzdd under
# an e2e test fails it even where the test expects a failure status.
# ThreadSanitizer reports of known races in product code are suppressed by
# tests/tsan.supp, one commented entry per race, and leaks inside outside
# libraries by tests/lsan.supp; any other report fails. QZ_SANITIZE_E2E=0
# keeps the sanitizer runs to the unit tests, QZ_TSAN=0 skips the
# ThreadSanitizer run (both for a quicker local run).
# FUZZ_SECONDS (default 20) sets the length of each fuzz run; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
jobs=$(nproc)
# Compiles are cached across trees, runs and checkouts of this repository.
export CCACHE_BASEDIR="$root"
started=$SECONDS
step() { echo "== $1 [$((SECONDS - started)) s]"; }

step "no new bare status numbers"
bash scripts/check_status.sh --baseline

step "release build and all tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

# -O1 with line tables, assertions on: the e2e suite is too slow at -O0,
# and the reports still name file and line.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

step "AddressSanitizer + UndefinedBehaviorSanitizer build, tests"
labels='unit|e2e' target=qz_tests
[ "${QZ_SANITIZE_E2E:-1}" = 0 ] && labels=unit target=qz_unit
cmake -S . -B build/asan -G Ninja "${sanitizer_flags[@]}" -DQZ_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs" --target "$target"
ASAN_OPTIONS=exitcode=86:detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
  UBSAN_OPTIONS=exitcode=87:halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L "$labels"

if [ "${QZ_TSAN:-1}" = 1 ]; then
  labels=unit target=qz_unit
  [ "${QZ_TSAN_E2E:-0}" = 1 ] && labels='unit|e2e' target=qz_tests
  step "ThreadSanitizer build, $labels tests"
  cmake -S . -B build/tsan -G Ninja "${sanitizer_flags[@]}" -DQZ_TSAN=ON >/dev/null
  cmake --build build/tsan -j "$jobs" --target "$target"
  TSAN_OPTIONS="exitcode=88:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L "$labels"
fi

seconds=${FUZZ_SECONDS:-20}
if [ "$seconds" != 0 ]; then
  step "fuzzing, ${seconds}s per target"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON >/dev/null
  # fuzz/CMakeLists.txt makes bin/fuzz_<name> of every fuzz/<name>.cc.
  targets=()
  for src in fuzz/*.cc; do targets+=("fuzz_$(basename "$src" .cc)"); done
  cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"
  for name in "${targets[@]}"; do
    target=build/fuzz/bin/$name
    corpus=fuzz/corpus/${name#fuzz_}
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "-- $name"
    "$target" -max_total_time="$seconds" -artifact_prefix="$work/" "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi
step "all passed"
