// The "host" half of the Breakpad smoke test. Like a host application, it installs its own handlers for SIGABRT
// and SIGSEGV before the plug-in installs Breakpad, so the test sees whether a crash that Breakpad's filter declines
// reaches them.
//
// Usage: breakpad_smoke abort|declined-abort|declined-fault DUMP_FOLDER

#include "smoke_plugin.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace
{
    // Exits with a code of its own, so that the test can tell this handler from the default action.
    constexpr int exitCodeFromHostHandler = 3;

    void hostSignalHandler (int signalNumber)
    {
        const char* text = signalNumber == SIGABRT ? "host handler: SIGABRT\n" : "host handler: SIGSEGV\n";
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, text, std::strlen (text));
        _exit (exitCodeFromHostHandler);
    }

    void installHostHandlers()
    {
        struct sigaction action {};
        action.sa_handler = hostSignalHandler;
        sigemptyset (&action.sa_mask);

        const int hostSignals[] = { SIGABRT, SIGSEGV };

        for (auto signalNumber : hostSignals)
            sigaction (signalNumber, &action, nullptr);
    }
}

int main (int argc, char* argv[])
{
    if (argc != 3)
        return 2;

    const auto mode = std::strcmp (argv[1], "abort") == 0            ? 0
                    : std::strcmp (argv[1], "declined-abort") == 0   ? 1
                    : std::strcmp (argv[1], "declined-fault") == 0   ? 2
                                                                     : -1;
    if (mode < 0)
        return 2;

    installHostHandlers();
    smoke::installCrashHandler (argv[2], mode == 0);

    if (mode == 2)
        smoke::faultInPlugin();
    else
        smoke::abortInPlugin();

    return 1;
}
