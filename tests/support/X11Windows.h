#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <sys/types.h>

namespace kestrix::test
{
    /** A connection to the display, held for as long as the object lives. An X server whose last client leaves
        resets itself and refuses connections while it does, so a test that starts programs one after another on
        an otherwise empty display holds one, to keep the server from resetting under them. */
    class DisplayConnection
    {
    public:
        DisplayConnection();
        ~DisplayConnection();

        bool isOpen() const noexcept    { return display != nullptr; }

    private:
        void* display = nullptr;

        JUCE_DECLARE_NON_COPYABLE (DisplayConnection)
    };

    /** Whether a window manager runs on the display (it owns the screen's WM_S selection). */
    bool windowManagerRuns();

    /** Where the largest window that the process shows on the display lies on the screen, clipped to the screen,
        or nothing when it shows none. Top-level windows name their process in _NET_WM_PID, as GTK and Qt set it. */
    std::optional<juce::Rectangle<int>> findShownWindowOf (pid_t pid);
}
