#include <sentry_juce/sentry_juce.h>

#include <cstdlib>

// One copy of the crash-reporting module in a shared library of its own, as a host holds the plug-in's VST3 and its
// LV2 at once: each copy has its own framework, facade, Breakpad and abort handler. Built twice under two names;
// only these functions leave the library.

#define KESTRIX_COPY_EXPORT extern "C" __attribute__ ((visibility ("default")))

KESTRIX_COPY_EXPORT void kestrixCopySetUp (const char* dsn)
{
    Sentry::getInstance()->initialize (dsn, "marvane", "kestrix", nullptr);
}

/** As the framework's shutdown deletes the facade. */
KESTRIX_COPY_EXPORT void kestrixCopyTearDown()
{
    Sentry::deleteInstance();
}

/** An abort with this copy's code on the stack. */
KESTRIX_COPY_EXPORT __attribute__ ((noinline)) void kestrixCopyAbort()
{
    std::abort();
}
