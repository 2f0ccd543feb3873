#!/usr/bin/env bash
# Installs what the tests need, then:
#  1. a Release build with every test through CTest;
#  2. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#  3. each libFuzzer target for a short run over its seed corpus.
# FUZZ_SECONDS (default 20) sets the length of each fuzz run; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "== release build and all tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

echo "== sanitizer build, unit tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 300

seconds=${FUZZ_SECONDS:-20}
if [ "$seconds" != 0 ]; then
  echo "== fuzzing, ${seconds}s per target"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$jobs"
  for target in build/fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    corpus=fuzz/corpus/${name#fuzz_}
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "-- $name"
    "$target" -max_total_time="$seconds" -artifact_prefix="$work/" "$work" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi
echo "== all passed"
