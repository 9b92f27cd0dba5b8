#pragma once

#include <functional>

namespace kestrix::webview
{
    /** Runs work that sends X requests about a window another process owns, which may be gone by now, with X
        errors ignored. A plug-in has no X error handler of its own: the host's decides, and GTK's ends the host
        on any error it has not trapped itself. Message thread only. */
    void callIgnoringXErrors (const std::function<void()>& work);
}
