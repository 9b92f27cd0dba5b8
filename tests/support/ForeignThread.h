#pragma once

/** Lives in a shared library of its own, standing for the host or another plug-in: runs the function on a thread
    that this library starts, so that nothing of the crash test binary lies on that thread's stack below it (the C
    library's thread start, this library, then the function). */
extern "C" void kestrixRunOnForeignThread (void (*function)());

/** Raises the signal on a thread that this library starts: a signal of the host's, with no frame of the crash test
    binary on the raising thread. */
extern "C" void kestrixRaiseOnForeignThread (int signal);
