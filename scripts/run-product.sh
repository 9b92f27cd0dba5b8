#!/usr/bin/env bash
# Builds Kestrix and runs its Standalone form. Needs a desktop session (an X display).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

build_dir="${KESTRIX_BUILD_DIR:-build-product}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$build_dir" -j"$(nproc)" --target Kestrix_Standalone

exec "$build_dir/Kestrix_artefacts/Release/Standalone/Kestrix"
