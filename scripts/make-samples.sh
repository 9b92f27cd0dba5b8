#!/usr/bin/env bash
# Makes the ten sound-effect samples in Resources/Samples/<name>.flac and checks them.
#
# The plug-in embeds these files and the game and the tests rely on their exact format: stereo FLAC with the sample
# rate, bit depth and frame count listed below, and a fixed file size (the embedded resource size). make-samples.py
# synthesises the audio; this script encodes it, strips the encoder's vendor tag so the bytes do not depend on the
# flac version's name, pads each file to its size with a PADDING block and fails if any property is off.
# Running it twice gives identical files.
#
# Needs: python3, flac/metaflac, sox (Debian packages python3, flac, sox).
set -euo pipefail

cd "$(dirname "$0")/.."
out_dir=Resources/Samples
mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name rate bits frames bytes
samples=(
    "ball_kick      24000 16   9793  24651"
    "ball_wall      24000 16  13118  32940"
    "explosion      24000 24  41250 147589"
    "game_over      24000 16 100788 119880"
    "goal_pc        24000 16  75019 193066"
    "goal_player    24000 16  71813 205350"
    "power_up_bonus 44100 16  33743  55985"
    "power_up_malus 24000 16  36090  93059"
    "press_button   44100 16   4891   5546"
    "win_panel      24000 24 106607 510823"
)

# Peak level window (dBFS): loud enough to match the game's other sounds, never clipping.
peak_min=-3.0
peak_max=-1.0
# A metadata block header is 4 bytes: a PADDING block of N bytes adds N + 4.
block_header=4

fail() {
    echo "make-samples: $*" >&2
    exit 1
}

check() { # file what expected actual
    [ "$3" = "$4" ] || fail "$1: $2 is $4, expected $3"
}

for entry in "${samples[@]}"; do
    read -r name rate bits frames bytes <<<"$entry"
    pcm="$work/$name.raw"
    flac_file="$out_dir/$name.flac"

    python3 scripts/make-samples.py "$name" "$rate" "$bits" "$frames" "$pcm"
    flac --silent --force --best --no-padding --no-seektable \
        --force-raw-format --endian=little --sign=signed --channels=2 --bps="$bits" --sample-rate="$rate" \
        -o "$flac_file" "$pcm"
    metaflac --remove --block-type=VORBIS_COMMENT --dont-use-padding "$flac_file"

    encoded=$(stat -c %s "$flac_file")
    gap=$((bytes - encoded))
    if [ "$gap" -lt 0 ]; then
        fail "$name: encodes to $encoded bytes, more than its $bytes; simplify the sound"
    elif [ "$gap" -gt 0 ]; then
        [ "$gap" -ge "$block_header" ] || fail "$name: $gap bytes short of $bytes, too few for a PADDING block"
        metaflac --add-padding=$((gap - block_header)) "$flac_file"
    fi

    check "$flac_file" "size" "$bytes" "$(stat -c %s "$flac_file")"
    check "$flac_file" "sample rate" "$rate" "$(metaflac --show-sample-rate "$flac_file")"
    check "$flac_file" "bit depth" "$bits" "$(metaflac --show-bps "$flac_file")"
    check "$flac_file" "channels" "2" "$(metaflac --show-channels "$flac_file")"
    check "$flac_file" "frame count" "$frames" "$(metaflac --show-total-samples "$flac_file")"
    check "$flac_file" "sox rate" "$rate" "$(soxi -r "$flac_file")"
    check "$flac_file" "sox bit depth" "$bits" "$(soxi -b "$flac_file")"
    check "$flac_file" "sox channels" "2" "$(soxi -c "$flac_file")"
    check "$flac_file" "sox frame count" "$frames" "$(soxi -s "$flac_file")"
    flac --silent --test "$flac_file" || fail "$flac_file: does not decode"

    # Peak of both channels, from sox's own measurement of the decoded file.
    stat_out=$(sox "$flac_file" -n stat 2>&1)
    peak=$(awk -F: '/^Maximum amplitude|^Minimum amplitude/ { v = $2 + 0; if (v < 0) v = -v; if (v > p) p = v }
                    END { printf "%.2f", 20 * log(p) / log(10) }' <<<"$stat_out")
    awk -v p="$peak" -v lo="$peak_min" -v hi="$peak_max" 'BEGIN { exit !(p >= lo && p <= hi) }' ||
        fail "$flac_file: peak $peak dBFS outside $peak_min..$peak_max"

    # The sound must start at once: the first 5 ms already reach -30 dBFS.
    onset=$(sox "$flac_file" -n trim 0s 0.005 stat 2>&1 | awk -F: '/^Maximum amplitude/ { print $2 + 0 }')
    awk -v a="$onset" 'BEGIN { exit !(a >= 0.0316) }' || fail "$flac_file: silent start (first 5 ms peak $onset)"

    printf '%-16s %6s Hz %2s bit %7s frames %7s bytes (audio %7s) peak %6s dBFS\n' \
        "$name" "$rate" "$bits" "$frames" "$bytes" "$encoded" "$peak"
done
