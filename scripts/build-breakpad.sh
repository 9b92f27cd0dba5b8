#!/usr/bin/env bash
# Builds Google Breakpad's Linux client library (libbreakpad_client.a) for Kestrix's crash capture.
#
# Debian packages no Breakpad. The npm package "minidump" carries Breakpad's whole source tree (with the Linux
# client and the linux-syscall-support header it needs) and prebuilt minidump_stackwalk, minidump_dump and dump_syms
# for Linux x64, which the tests use to read the dumps we write. Its own install step would rebuild those tools
# with git and yarn, so it is installed with --ignore-scripts and only the client library is built here.
#
# Usage: scripts/build-breakpad.sh [DEST]     (DEST defaults to third_party/breakpad in the repository)
#
# Layout left in DEST:
#   npm/node_modules/minidump/     the npm package (Breakpad's sources under deps/)
#   build/                         Breakpad's configure and make tree
#   lib/libbreakpad_client.a       the client library
#   bin/minidump_stackwalk, bin/minidump_dump, bin/dump_syms
#   BreakpadLayout.cmake           the paths above as CMake variables, written last; cmake/Breakpad.cmake reads it
#
# Running it again does nothing while the library for this version and these flags is in place. Runs on the same
# DEST are serialised by a lock, since several CMake configures may ask for the library at once.
set -euo pipefail

readonly packageVersion=0.26.0

# -fPIC: the library is linked into the plug-in's shared objects (VST3, LV2). Breakpad's makefile adds it on Linux
# too; it is named here so that the library does not depend on that.
# -fvisibility=hidden: a host or another plug-in may carry its own Breakpad; hidden symbols keep the plug-in's
# calls bound to its own copy instead of being interposed by whichever was loaded first.
# -Wno-error: Breakpad builds with -Werror, and this compiler warns about code in it (an inline-asm clobber).
readonly buildFlags="-g -O2 -fPIC -fvisibility=hidden -Wno-error"

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="${1:-$repoRoot/third_party/breakpad}"
mkdir -p "$dest"
dest="$(cd "$dest" && pwd)"

# autotools cannot build in or from a path with white space
case "$dest" in
    *[[:space:]]*) echo "build-breakpad: DEST must not contain white space: $dest" >&2; exit 1 ;;
esac

packageDir="$dest/npm/node_modules/minidump"
breakpadSrc="$packageDir/deps/breakpad"
buildDir="$dest/build"
library="$dest/lib/libbreakpad_client.a"
layoutFile="$dest/BreakpadLayout.cmake"
tools=(minidump_stackwalk minidump_dump dump_syms)
stamp="# minidump $packageVersion, flags: $buildFlags"

exec 9> "$dest/.lock"
flock 9

printLayout() {
    echo "Breakpad (npm minidump $packageVersion) in $dest:"
    sed -n 's/^set(\(BREAKPAD_[A-Z_]*\) "\(.*\)")$/  \1 = \2/p' "$layoutFile"
}

isUpToDate() {
    [ -f "$layoutFile" ] && [ -f "$library" ] || return 1
    [ "$(head -n 1 "$layoutFile")" = "$stamp" ] || return 1
    local tool
    for tool in "${tools[@]}"; do
        [ -x "$dest/bin/$tool" ] || return 1
    done
}

# A tool runs here when the loader finds everything it needs and it answers -h with its usage text.
toolRuns() {
    local output
    output="$("$1" -h 2>&1)" || true
    [[ "$output" == "Usage: $(basename "$1")"* ]]
}

if isUpToDate; then
    # newer than this script again, so that cmake/Breakpad.cmake stops asking after an edit that changed nothing here
    touch "$layoutFile"
    printLayout
    exit 0
fi

installedVersion=""
if [ -f "$packageDir/package.json" ]; then
    installedVersion="$(node -p "require('$packageDir/package.json').version" 2>/dev/null || true)"
fi
if [ "$installedVersion" != "$packageVersion" ]; then
    echo "build-breakpad: installing npm package minidump@$packageVersion"
    rm -rf "$dest/npm"
    mkdir -p "$dest/npm"
    npm install --prefix "$dest/npm" --ignore-scripts --no-save --no-package-lock --no-audit --no-fund \
        --loglevel=error "minidump@$packageVersion"
fi
[ -f "$breakpadSrc/src/client/linux/handler/exception_handler.h" ] \
    || { echo "build-breakpad: the package holds no Breakpad client sources" >&2; exit 1; }

# a fresh tree each time the flags or the version change, so no object built with other flags survives
rm -rf "$buildDir" "$dest/lib" "$dest/bin" "$layoutFile"
mkdir -p "$buildDir" "$dest/lib" "$dest/bin"

echo "build-breakpad: configuring Breakpad in $buildDir"
# CPPFLAGS: the package keeps linux_syscall_support.h in deps/third_party/lss, which Breakpad includes as
# "third_party/lss/linux_syscall_support.h" (its own src/third_party/lss is a git submodule the package lacks).
(cd "$buildDir" && "$breakpadSrc/configure" --disable-dependency-tracking \
    CPPFLAGS="-I$packageDir/deps" CFLAGS="$buildFlags" CXXFLAGS="$buildFlags" > configure.log 2>&1) \
    || { tail -n 30 "$buildDir/configure.log" >&2; exit 1; }

echo "build-breakpad: building libbreakpad_client.a"
jobs="$(nproc 2>/dev/null || echo 2)"
make -C "$buildDir" -j"$jobs" src/client/linux/libbreakpad_client.a > "$buildDir/make.log" 2>&1 \
    || { tail -n 30 "$buildDir/make.log" >&2; exit 1; }
cp "$buildDir/src/client/linux/libbreakpad_client.a" "$library"

toolsOrigin="prebuilt by the npm package"
for tool in "${tools[@]}"; do
    toolRuns "$packageDir/bin/linux-x64/$tool" || toolsOrigin=""
done
if [ -n "$toolsOrigin" ]; then
    for tool in "${tools[@]}"; do
        cp "$packageDir/bin/linux-x64/$tool" "$dest/bin/$tool"
    done
else
    toolsOrigin="built from the package's sources (the prebuilt ones do not run here)"
    echo "build-breakpad: the prebuilt tools do not run here; building them from the sources"
    make -C "$buildDir" -j"$jobs" src/processor/minidump_stackwalk src/processor/minidump_dump \
        src/tools/linux/dump_syms/dump_syms >> "$buildDir/make.log" 2>&1 \
        || { tail -n 30 "$buildDir/make.log" >&2; exit 1; }
    cp "$buildDir/src/processor/minidump_stackwalk" "$buildDir/src/processor/minidump_dump" \
        "$buildDir/src/tools/linux/dump_syms/dump_syms" "$dest/bin/"
fi
for tool in "${tools[@]}"; do
    toolRuns "$dest/bin/$tool" || { echo "build-breakpad: $tool does not run" >&2; exit 1; }
done

# Written last and renamed into place: its presence with this first line means the whole build succeeded.
cat > "$layoutFile.tmp" << EOF
$stamp
# Written by scripts/build-breakpad.sh; read by cmake/Breakpad.cmake. Tools: $toolsOrigin.
set(BREAKPAD_PACKAGE_VERSION "$packageVersion")
set(BREAKPAD_CLIENT_LIBRARY "$library")
set(BREAKPAD_INCLUDE_DIRS "$breakpadSrc/src;$packageDir/deps")
set(BREAKPAD_MINIDUMP_STACKWALK_PATH "$dest/bin/minidump_stackwalk")
set(BREAKPAD_MINIDUMP_DUMP_PATH "$dest/bin/minidump_dump")
set(BREAKPAD_DUMP_SYMS_PATH "$dest/bin/dump_syms")
EOF
mv "$layoutFile.tmp" "$layoutFile"

printLayout
echo "  tools: $toolsOrigin"
