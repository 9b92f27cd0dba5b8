#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (plug-in formats, a real host, GUI tests under Xvfb),
# then the tests again under AddressSanitizer with UndefinedBehaviorSanitizer, and the threading test under
# ThreadSanitizer. Works on a fresh Debian 12 machine with no display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

jobs="$(nproc)"

# CI treats warnings as errors; a user's newer compiler must not break their build, so locally they stay warnings.
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# The editor's end-to-end tests serve the stand-in game page from game_page/serve.py on this loopback port, so the
# test builds take their game address from there.
game_origin="http://127.0.0.1:47613"

configure_and_build() {
    local dir="$1"; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTRIX_GAME_ORIGIN="$game_origin" "$@"
    cmake --build "$dir" -j"$jobs"
}

run_tests() {
    local dir="$1"; shift
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 "$@"
}

# The web view and the windows need an X display; CI has none, so one is started for the tests. It is wide, so
# that the editor's end-to-end tests, which look at the screen, keep their window clear of other tests' windows.
if [ -z "${DISPLAY:-}" ]; then
    display=":$((90 + RANDOM % 100))"
    Xvfb "$display" -screen 0 2400x1200x24 -nolisten tcp &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
    export DISPLAY="$display"
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

status=0

echo "=== normal build ==="
configure_and_build build -DKESTRIX_WARNINGS_AS_ERRORS="$werror"
run_tests build || status=1

echo "=== AddressSanitizer and UndefinedBehaviorSanitizer ==="
# Warnings are enforced by the normal build: with sanitizer instrumentation GCC's flow analysis reports
# maybe-uninitialized values inside the standard library's regex that are not there.
# Tests whose child process must really crash (death tests, crash capture) run in the normal build only: a
# sanitizer's own handlers take over the signals that the crash handler and the death checks rely on.
configure_and_build build-asan -DKESTRIX_WARNINGS_AS_ERRORS=OFF -DKESTRIX_SANITIZERS=address,undefined
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_tests build-asan -E "DeathTest|CrashCapture" || status=1

echo "=== ThreadSanitizer ==="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DKESTRIX_WARNINGS_AS_ERRORS=OFF -DKESTRIX_SANITIZERS=thread
cmake --build build-tsan -j"$jobs" --target kestrix_threading_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    run_tests build-tsan -R "^Threading\." || status=1

exit "$status"
