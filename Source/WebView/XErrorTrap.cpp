#include "XErrorTrap.h"

// Only this file sees the X headers: their macros (None, Status, Bool) clash with names elsewhere.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrix::webview
{
    namespace
    {
        int ignoreXError (::Display*, XErrorEvent*)
        {
            return 0;
        }
    }

    void callIgnoringXErrors (const std::function<void()>& work)
    {
        auto* x11 = juce::X11Symbols::getInstance();
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr)
        {
            work();
            return;
        }

        // The errors of earlier requests still belong to the handler that was in place when they were made.
        x11->xSync (display, False);
        const auto previous = x11->xSetErrorHandler (ignoreXError);

        work();

        x11->xSync (display, False);
        x11->xSetErrorHandler (previous);
    }

    bool isWindowViewable (unsigned long window)
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (display == nullptr || window == 0)
            return false;

        // Our own window, which lives as long as its peer: no error to trap.
        XWindowAttributes attributes {};
        const juce::XWindowSystemUtilities::ScopedXLock xLock;
        return juce::X11Symbols::getInstance()->xGetWindowAttributes (display, (::Window) window, &attributes) != 0
               && attributes.map_state == IsViewable;
    }
}
