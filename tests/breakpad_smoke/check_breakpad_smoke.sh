#!/usr/bin/env bash
# Runs breakpad_smoke in each of its cases and checks what Breakpad did, with Breakpad's own tools.
#
# Usage: check_breakpad_smoke.sh PROGRAM PLUGIN_SO MINIDUMP_STACKWALK MINIDUMP_DUMP DUMP_SYMS
set -uo pipefail

program="$1" plugin="$2" stackwalk="$3" minidumpDump="$4" dumpSyms="$5"
pluginName="$(basename "$plugin")"

# the accepted abort ends by the default action of SIGABRT, which would leave a core file in the test's folder
ulimit -c 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
check() {
    local description="$1"; shift
    if "$@"; then
        passed=$((passed + 1)); echo "ok: $description"
    else
        failed=$((failed + 1)); echo "FAILED: $description"
    fi
}

# runCase MODE: runs the program with a fresh dump folder; sets caseDir, caseStatus and caseLog.
runCase() {
    caseDir="$work/$1"
    mkdir -p "$caseDir/dumps"
    caseLog="$caseDir/stderr.txt"
    # braces: the shell's own note that the program was killed by a signal goes to /dev/null, not into the output
    { "$program" "$1" "$caseDir/dumps" 2> "$caseLog" > /dev/null; caseStatus=$?; } 2> /dev/null
    echo "--- $1: exit status $caseStatus"
    cat "$caseLog"
}

dumpCount() { find "$caseDir/dumps" -name '*.dmp' | wc -l; }
logHas() { grep -qF -- "$1" "$caseLog"; }
logLacks() { ! grep -qF -- "$1" "$caseLog"; }

# Names each frame the filter listed: in the smoke test's own modules from their debug information, elsewhere the
# symbol that dladdr found ("?" for none). A frame's address is a return address, looked up one byte back so that it
# falls inside the call, except in the frame after the signal trampoline: that is where the signal interrupted.
nameFilterFrames() {
    local index module offset symbol mark name path back=1
    local frameLine='^filter frame \([0-9]*\): \([^ ]*\) +\(0x[0-9a-f]*\) \([^ ]*\)\( \[signal trampoline\]\)\{0,1\}$'
    sed -n "s/$frameLine/\\1 \\2 \\3 \\4 \\5/p" "$caseLog" |
    while read -r index module offset symbol mark; do
        name="$symbol"
        path=""
        [ "$module" = "$pluginName" ] && path="$plugin"
        [ "$module" = "$(basename "$program")" ] && path="$program"
        [ -n "$path" ] && name="$(addr2line -f -C -e "$path" "$(printf '0x%x' $((offset - back)))" | head -n 1)"
        back=1
        [ -n "$mark" ] && name="signal trampoline" && back=0
        echo "$index|$module|$name"
    done
}

handleSignal="google_breakpad::ExceptionHandler::HandleSignal(int, siginfo_t*, void*)"
signalHandler="google_breakpad::ExceptionHandler::SignalHandler(int, siginfo_t*, void*)"

# framesFrom FILE FIRST COUNT: the names of COUNT frames of a named list, from index FIRST, each followed by ";".
framesFrom() {
    awk -F'|' -v first="$2" -v last="$(($2 + $3 - 1))" '$1 >= first && $1 <= last { printf "%s;", $3 }' "$1"
}

filterIndex() { awk -F'|' '$3 == "(anonymous namespace)::crashFilter(void*)" { print $1; exit }' "$1"; }

# The crashed thread's frames from minidump_stackwalk's machine-readable output: "module|function" per line.
crashedThreadFrames() {
    local crashedThread
    crashedThread="$(awk -F'|' '$1 == "Crash" { print $4 }' "$1")"
    awk -F'|' -v thread="$crashedThread" '$1 == thread && $2 ~ /^[0-9]+$/ { print $3 "|" $4 }' "$1"
}

#=======================================================================================================================
# An accepted abort: one minidump, the callback told where it is, and the process ends by SIGABRT.
runCase abort
dump="$(sed -n 's/^callback: written //p' "$caseLog")"
check "the filter is asked and accepts" logHas "filter: accepted"
check "the callback reports a written dump" test -n "$dump"
check "the dump is the one .dmp file in the dump folder" \
    test "$(dumpCount)" -eq 1 -a -s "$dump" -a "$(dirname "$dump")" = "$caseDir/dumps"
check "the process ends by SIGABRT (134), not in the host's handler" test "$caseStatus" -eq 134
check "the host's SIGABRT handler is not reached after a report" logLacks "host handler:"

"$stackwalk" -m "$dump" > "$work/stackwalk-plain.txt" 2> /dev/null
check "minidump_stackwalk reads the dump as a SIGABRT" grep -q '^Crash|SIGABRT|' "$work/stackwalk-plain.txt"
check "without symbols the crashed thread shows a frame in $pluginName" \
    grep -q "^$pluginName|" <(crashedThreadFrames "$work/stackwalk-plain.txt")

symbols="$work/symbols"
for module in "$plugin" "$program"; do
    "$dumpSyms" "$module" > "$work/module.sym" 2> /dev/null
    read -r _ _ _ moduleId moduleName < <(head -n 1 "$work/module.sym")
    mkdir -p "$symbols/$moduleName/$moduleId"
    mv "$work/module.sym" "$symbols/$moduleName/$moduleId/$moduleName.sym"
done
"$stackwalk" -m "$dump" "$symbols" > "$work/stackwalk-symbols.txt" 2> /dev/null
ownFrames="$(crashedThreadFrames "$work/stackwalk-symbols.txt" | grep -E '\|(smoke::abortInPlugin\(\)|main)$')"
check "with dump_syms' symbols the crashed thread shows smoke::abortInPlugin and main above it" \
    test "$(echo "$ownFrames" | tr '\n' ' ')" = "$pluginName|smoke::abortInPlugin() $(basename "$program")|main "

# minidump_dump exits 1 on every Linux dump (the Linux client writes no MiscInfo stream), so read what it printed.
"$minidumpDump" "$dump" > "$work/minidump_dump.txt" 2>&1
check "minidump_dump shows the exception stream of signal 6" \
    grep -qE 'exception_record.exception_code += 0x6$' "$work/minidump_dump.txt"

echo "--- frames the filter sees on an abort"
nameFilterFrames > "$work/abort-frames.txt"
cat "$work/abort-frames.txt"
filterFrame="$(filterIndex "$work/abort-frames.txt")"
check "the capture starts at the filter's own frame (behind the sanitizer's backtrace interceptor under ASan)" \
    eval '[ "$filterFrame" = 0 ] || { [ "$filterFrame" = 1 ] && grep -q "^0|libasan" "$work/abort-frames.txt"; }'
check "between the signal trampoline and the filter lie HandleSignal and SignalHandler" \
    test "$(framesFrom "$work/abort-frames.txt" $((filterFrame + 1)) 3)" \
         = "$handleSignal;$signalHandler;signal trampoline;"
abortFrame="$(awk -F'|' '$3 == "smoke::abortInPlugin()" { print $1; exit }' "$work/abort-frames.txt")"
check "the aborting function is the caller of libc's abort" \
    test "$(framesFrom "$work/abort-frames.txt" $((abortFrame - 1)) 1)" = "abort;"
echo "frames for the filter to skip (its own, the handler's and any before them): $((filterFrame + 3))"

#=======================================================================================================================
# A declined abort (the host or another plug-in aborted): no dump, and the host's own handler gets the signal.
runCase declined-abort
check "declined abort: no dump" test "$(dumpCount)" -eq 0
check "declined abort: no callback" logLacks "callback:"
check "declined abort: the host's SIGABRT handler is reached" \
    eval 'logHas "host handler: SIGABRT" && test "$caseStatus" -eq 3'

#=======================================================================================================================
# A fault: the filter runs on the faulting thread itself, so the faulting function is on its stack right after the
# trampoline. Declined, it writes no dump and the fault reaches the host's handler.
runCase declined-fault
check "declined fault: no dump" test "$(dumpCount)" -eq 0
check "declined fault: the host's SIGSEGV handler is reached" \
    eval 'logHas "host handler: SIGSEGV" && test "$caseStatus" -eq 3'
echo "--- frames the filter sees on a fault"
nameFilterFrames > "$work/fault-frames.txt"
cat "$work/fault-frames.txt"
filterFrame="$(filterIndex "$work/fault-frames.txt")"
check "declined fault: the same handler frames, then the trampoline and the faulting function" \
    test "$(framesFrom "$work/fault-frames.txt" $((filterFrame + 1)) 4)" \
         = "$handleSignal;$signalHandler;signal trampoline;smoke::faultInPlugin();"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
