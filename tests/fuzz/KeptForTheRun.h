#pragma once

#if defined (__SANITIZE_ADDRESS__)
 #include <sanitizer/lsan_interface.h>
#endif

namespace kestrix::fuzz
{
    /** Creates an object that a fuzz run keeps until the process ends and never deletes: the framework, for one,
        cannot be shut down from an exit handler, where statics it needs are already gone. The leak checker is told
        that this is no leak. */
    template <typename ObjectType>
    ObjectType* keptForTheRun()
    {
        auto* object = new ObjectType();
       #if defined (__SANITIZE_ADDRESS__)
        __lsan_ignore_object (object);
       #endif
        return object;
    }
}
