#!/usr/bin/env bash
# Fresh machine to green tests: dependencies, build, ctest.
# Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j"$(nproc)"
# Tests that mostly wait take no core (tests/CMakeLists.txt): two jobs more
# than cores lets them run beside the rest.
# (ctest reads the file from inside the build directory: an absolute path.)
ctest --test-dir "$build" --output-on-failure -j"$(($(nproc) + 2))" \
  --resource-spec-file "$(cd "$build" && pwd)/ctest-resources.json" ${CTEST_ARGS:-}
