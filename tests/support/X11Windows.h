#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <sys/types.h>

namespace kestrix::test
{
    /** Whether a window manager runs on the display (it owns the screen's WM_S selection). */
    bool windowManagerRuns();

    /** Where the largest window that the process shows on the display lies on the screen, clipped to the screen,
        or nothing when it shows none. Top-level windows name their process in _NET_WM_PID, as GTK and Qt set it. */
    std::optional<juce::Rectangle<int>> findShownWindowOf (pid_t pid);
}
