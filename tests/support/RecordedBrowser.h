#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

#ifndef KESTRIX_SOURCE_DIR
 #error "KESTRIX_SOURCE_DIR must be the source tree's path as a string literal (a compile definition of the test build)"
#endif

namespace kestrix::test
{
    /** Stands in for the system browser while it lives: the recording xdg-open of tests/support/bin goes first on
        PATH (the framework's launchInDefaultBrowser and the game view both run xdg-open) and writes each address it
        is given into a file of its own. */
    class RecordedBrowser
    {
    public:
        RecordedBrowser()
        {
            const auto bin = juce::File (KESTRIX_SOURCE_DIR).getChildFile ("tests/support/bin").getFullPathName();
            previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
            setenv ("PATH", (bin + ":" + previousPath).toRawUTF8(), 1);
            setenv ("KESTRIX_XDG_OPEN_LOG", log.getFile().getFullPathName().toRawUTF8(), 1);
        }

        ~RecordedBrowser()
        {
            setenv ("PATH", previousPath.toRawUTF8(), 1);
            unsetenv ("KESTRIX_XDG_OPEN_LOG");
        }

        /** The addresses opened so far, in order. xdg-open runs in the background, so a test waits for them. */
        juce::StringArray openedAddresses() const
        {
            juce::StringArray lines;
            lines.addLines (log.getFile().loadFileAsString());
            lines.removeEmptyStrings();
            return lines;
        }

    private:
        juce::TemporaryFile log;
        juce::String previousPath;

        JUCE_DECLARE_NON_COPYABLE (RecordedBrowser)
    };
}
