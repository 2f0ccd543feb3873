#!/usr/bin/env bash
# Installs what the build needs and builds qzdd (Release) into build/release.
# The binary ends up at build/release/bin/qzdd.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF >/dev/null
cmake --build build/release --target qzdd
