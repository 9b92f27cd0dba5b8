#!/usr/bin/env bash
# Installs everything Kestrix needs to build, run and test on a fresh Debian 12 machine.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake pkg-config git
    # the framework and the libraries Debian's JUCE expects from the system
    juce-modules-source
    libflac-dev libvorbis-dev libogg-dev libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
    # the typeface the plug-in carries: its file is compiled into the program
    fonts-liberation2
    # the web view helper: GTK 3 and WebKitGTK to build and run it
    libgtk-3-dev libwebkit2gtk-4.0-dev libwebkit2gtk-4.0-37
    # plug-in hosting in tests
    lv2-dev lilv-utils
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    xvfb xauth x11-utils xdotool imagemagick
    # a third-party LV2 host on a JACK server, on a display with a window manager as on a desktop
    jalv jackd2 openbox
    # suil's module that embeds a plug-in's X11 window in jalv.qt5 needs it, but libsuil only recommends it
    libqt5x11extras5
    python3
    # asset generation
    sox flac
    # Breakpad's build
    autoconf automake libtool
)

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# npm comes with the machine's Node.js where it has one; Debian's own npm otherwise
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
    # jackd2 asks whether JACK may run with realtime priority; the tests run it without, so the answer is given
    # beforehand and no question stops the install.
    echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
    $SUDO apt-get update
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
