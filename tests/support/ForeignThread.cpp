/*
 * Starts detached threads that run a caller's function or raise a signal, so neither happens on a
 * thread the caller started. A heap Call carries the function to the new thread, which copies and
 * frees it before calling it; if creation fails, the caller frees it instead.
 */
#include "ForeignThread.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>

namespace
{
    struct Call
    {
        void (*function)();
    };

    void* runCall (void* data)
    {
        const auto call = *static_cast<Call*> (data);
        delete static_cast<Call*> (data);
        call.function();
        return nullptr;
    }

    void* raiseSignal (void* signal)
    {
        raise ((int) reinterpret_cast<intptr_t> (signal));
        return nullptr;
    }
}

extern "C" __attribute__ ((visibility ("default"))) void kestrixRunOnForeignThread (void (*function)())
{
    pthread_t thread {};
    auto* call = new Call { function };

    if (pthread_create (&thread, nullptr, runCall, call) == 0)
        pthread_detach (thread);
    else
        delete call;
}

extern "C" __attribute__ ((visibility ("default"))) void kestrixRaiseOnForeignThread (int signal)
{
    pthread_t thread {};

    // The signal number travels inside the pointer argument itself, so nothing is allocated here.
    if (pthread_create (&thread, nullptr, raiseSignal, reinterpret_cast<void*> ((intptr_t) signal)) == 0)
        pthread_detach (thread);
}
