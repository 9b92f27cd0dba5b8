#pragma once

#include <functional>

namespace kestrix::webview
{
    /** Runs work that sends X requests about a window another process owns, which may be gone by now, with X
        errors ignored. A plug-in has no X error handler of its own: the host's decides, and GTK's ends the host
        on any error it has not trapped itself. Message thread only. */
    void callIgnoringXErrors (const std::function<void()>& work);

    /** Whether X shows the window: it and every window around it are mapped (a host that hides its plug-in window
        unmaps a window of its own, and ours stays mapped inside it). One round trip; false without a display.
        Message thread only. */
    bool isWindowViewable (unsigned long window);
}
