#include "ForeignThread.h"

#include <pthread.h>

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
