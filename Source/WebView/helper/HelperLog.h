#pragma once

/*  What the helper has to say goes to its standard error, which the plug-in copies into its log. */

#include <glib.h>

#include <cstdint>
#include <string>

namespace kestrix::webview::helper
{
    /** Ends the helper. The plug-in reads the exit status only for its log: 0 when it ended the conversation, 1
        otherwise. */
    [[noreturn]] void endBecause (const std::string& why, int status = 1);

    /** One line to the log. */
    void logLine (const std::string& line);

    /** A page-chosen text (an address) made fit for one line of the log: cut short, and with everything but
        printable ASCII replaced, so that a page can neither forge log lines nor fill them. */
    std::string forLog (const std::string& text);

    /** Lines about what the page was refused. A page can repeat a refused thing in a loop, so at most
        linesPerSecond such lines are written in a second; the rest are counted, and the count is written a
        second later. Lives on GTK's main loop. */
    class RefusalLog
    {
    public:
        RefusalLog() = default;
        ~RefusalLog();

        RefusalLog (const RefusalLog&) = delete;
        RefusalLog& operator= (const RefusalLog&) = delete;

        void refused (const std::string& line);

        static constexpr int linesPerSecond = 20;

    private:
        static gboolean onSecondOver (gpointer self);

        std::int64_t windowStart = 0;
        int linesInWindow = 0;
        std::uint64_t untold = 0;
        guint countTimer = 0;
    };
}
