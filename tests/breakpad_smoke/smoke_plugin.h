#pragma once

namespace smoke
{
    // Installs Breakpad's exception handler with minidumps going to dumpFolder. Its filter lists its own call stack
    // on stderr and then accepts or declines every crash; its callback prints the dump's path.
    void installCrashHandler (const char* dumpFolder, bool acceptCrashes);

    [[noreturn]] void abortInPlugin();
    void faultInPlugin();
}
