// The "plug-in" half of the Breakpad smoke test: a shared object that links Breakpad's client statically, as the
// VST3 and LV2 binaries will, installs the exception handler and crashes in functions of its own.

#include "smoke_plugin.h"

#include "client/linux/handler/exception_handler.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>
#include <unistd.h>

namespace
{
    // The handler's filter and callback run inside Breakpad's signal handler on the crashing thread, so they write
    // with write(2) from a stack buffer and allocate nothing.
    void writeLine (const char* text)
    {
        const auto length = std::strlen (text);
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, text, length);
    }

    struct FilterSettings
    {
        bool acceptCrash = true;
    };

    FilterSettings filterSettings;
    std::unique_ptr<google_breakpad::ExceptionHandler> handler;

    // Lists a call stack captured by the filter, one line per frame: index, the module's file name, the offset in
    // that module and the symbol when the module exports one. Breakpad's symbols are hidden in this object, so the
    // check script names those frames from the debug information with addr2line. The frame that returns into the
    // signal trampoline (the restorer that the C library registered with sigaction) is marked: there the signal
    // entered.
    void printFrames (void* const* frames, int count)
    {
        struct sigaction current {};
        sigaction (SIGABRT, nullptr, &current);
        const auto restorer = reinterpret_cast<void*> (current.sa_restorer);

        for (int i = 0; i < count; ++i)
        {
            Dl_info info {};
            const auto found = dladdr (frames[i], &info) != 0 && info.dli_fname != nullptr;
            const auto* module = found ? std::strrchr (info.dli_fname, '/') : nullptr;
            const auto offset = found ? static_cast<const char*> (frames[i]) - static_cast<const char*> (info.dli_fbase)
                                      : 0;

            char line[512];
            std::snprintf (line, sizeof (line), "filter frame %d: %s +0x%lx %s%s\n", i,
                           module != nullptr ? module + 1 : (found ? info.dli_fname : "?"),
                           static_cast<unsigned long> (offset),
                           found && info.dli_sname != nullptr ? info.dli_sname : "?",
                           frames[i] == restorer ? " [signal trampoline]" : "");
            writeLine (line);
        }
    }

    // Captures the stack here, in the filter itself, as the product's filter does, so that frame 0 is the filter.
    bool crashFilter (void* context)
    {
        constexpr int maxFrames = 64;
        void* frames[maxFrames];
        printFrames (frames, backtrace (frames, maxFrames));

        const auto accept = static_cast<const FilterSettings*> (context)->acceptCrash;
        writeLine (accept ? "filter: accepted\n" : "filter: declined\n");
        return accept;
    }

    bool minidumpCallback (const google_breakpad::MinidumpDescriptor& descriptor, void*, bool succeeded)
    {
        char line[1024];
        std::snprintf (line, sizeof (line), "callback: %s %s\n", succeeded ? "written" : "failed", descriptor.path());
        writeLine (line);
        return succeeded;
    }
}

namespace smoke
{
    void installCrashHandler (const char* dumpFolder, bool acceptCrashes)
    {
        // backtrace() loads the unwinder on its first call; do that now, not inside the signal handler.
        void* warmUp[1];
        backtrace (warmUp, 1);

        filterSettings.acceptCrash = acceptCrashes;
        handler = std::make_unique<google_breakpad::ExceptionHandler> (
            google_breakpad::MinidumpDescriptor (dumpFolder), crashFilter, minidumpCallback, &filterSettings,
            true, -1);
    }

    __attribute__ ((noinline)) void abortInPlugin()
    {
        std::abort();
    }

    __attribute__ ((noinline)) void faultInPlugin()
    {
        // volatile, so that the compiler emits the store instead of treating it as unreachable
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
}
