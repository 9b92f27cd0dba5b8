#pragma once

#include <signal.h>

#include <algorithm>
#include <iterator>

namespace kestrix::test
{
    /** The process's crash-signal set-up at one moment: the abort signal's action, the fault signals' actions and the
        calling thread's alternate signal stack; to tell what the crash reporting changed. */
    struct SignalHandlers
    {
        static constexpr int faultSignals[] { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP };

        struct sigaction abort {};
        struct sigaction faults[std::size (faultSignals)] {};
        stack_t signalStack {};

        static SignalHandlers current()
        {
            SignalHandlers handlers;
            sigaction (SIGABRT, nullptr, &handlers.abort);

            for (size_t i = 0; i < std::size (faultSignals); ++i)
                sigaction (faultSignals[i], nullptr, &handlers.faults[i]);

            sigaltstack (nullptr, &handlers.signalStack);
            return handlers;
        }

        /** The same function with the same flags that a program chooses; the C library adds flags of its own (its
            restorer) when it installs an action. */
        static bool sameAction (const struct sigaction& a, const struct sigaction& b)
        {
            constexpr int chosenFlags = (int) (SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND);
            return a.sa_sigaction == b.sa_sigaction && (a.sa_flags & chosenFlags) == (b.sa_flags & chosenFlags);
        }

        bool sameFaultHandlers (const SignalHandlers& other) const
        {
            return std::equal (std::begin (faults), std::end (faults), std::begin (other.faults), sameAction);
        }

        bool sameSignalStack (const SignalHandlers& other) const
        {
            const auto disabled = (signalStack.ss_flags & SS_DISABLE) != 0;

            if (disabled || (other.signalStack.ss_flags & SS_DISABLE) != 0)
                return disabled == ((other.signalStack.ss_flags & SS_DISABLE) != 0);

            return signalStack.ss_sp == other.signalStack.ss_sp && signalStack.ss_size == other.signalStack.ss_size;
        }
    };
}
