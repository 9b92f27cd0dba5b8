#!/usr/bin/env bash
# Builds Kestrix and runs its Standalone form with the stand-in game page, which game_page/serve.py serves on a
# loopback port for as long as the Standalone runs. Needs a desktop session (an X display).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

game_port=47613
build_dir="${KESTRIX_BUILD_DIR:-build-product}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DKESTRIX_GAME_ORIGIN="http://127.0.0.1:$game_port"
cmake --build "$build_dir" -j"$(nproc)" --target Kestrix_Standalone

server_log="$build_dir/game-page-server.log"
python3 game_page/serve.py "$game_port" > "$server_log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT

# The page must be there before the editor asks for it; the server says so once it listens.
for _ in $(seq 100); do
    grep -q '^LISTENING' "$server_log" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "the game page server did not start (is port $game_port taken?):" >&2
        cat "$server_log" >&2
        exit 1
    fi
    sleep 0.1
done

"$build_dir/Kestrix_artefacts/Release/Standalone/Kestrix"
