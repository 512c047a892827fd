#!/usr/bin/env bash
# Fresh machine to a rendered sample: dependencies, build, then the built-in
# test chart through the effect with a preset.
#   bash scripts/demo.sh [PRESET] [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-Prism}
output=${2:-out/prismatte-sample.png}
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target prismatte-render -j"$(nproc)"
mkdir -p "$(dirname "$output")"
"$build/tools/prismatte-render" --sample chart --preset "$preset" "$output"
