#!/usr/bin/env bash
# Builds everything and runs every test. Works on a fresh Debian 12 machine with no display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

build_dir="${KESTRIX_BUILD_DIR:-build}"
jobs="$(nproc)"

# CI treats warnings as errors; a user's newer compiler must not break their build, so locally they stay warnings.
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKESTRIX_WARNINGS_AS_ERRORS="$werror"
cmake --build "$build_dir" -j"$jobs"

# The web view and the windows need an X display; CI has none, so one is started for the tests.
if [ -z "${DISPLAY:-}" ]; then
    display=":$((90 + RANDOM % 100))"
    Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
    export DISPLAY="$display"
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

ctest --test-dir "$build_dir" -j"$jobs" --output-on-failure --timeout 600
