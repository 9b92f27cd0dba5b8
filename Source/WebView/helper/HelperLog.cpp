/*
 * Writes prefixed lines to standard error, ends the process, trims page-chosen text for one log
 * line, and rate-limits refusal lines. RefusalLog keeps a one-second window and a GLib timer that
 * later reports how many lines were held back.
 */
#include "HelperLog.h"

#include <cstdio>
#include <cstdlib>

namespace kestrix::webview::helper
{
    // Logs first, then exits through std::_Exit, which runs no destructors or atexit handlers.
    void endBecause (const std::string& why, int status)
    {
        logLine (why);
        // The web process notices its parent's end through its own connection; nothing here needs tidying.
        std::_Exit (status);
    }

    void logLine (const std::string& line)
    {
        std::fprintf (stderr, "kestrix-webview: %s\n", line.c_str());
        // Flushed at once so the line is out before an _Exit that may follow.
        std::fflush (stderr);
    }

    std::string forLog (const std::string& text)
    {
        // Long enough to tell addresses apart, short enough that a flood of them stays readable.
        constexpr std::size_t longest = 200;

        std::string result;
        // Each char outside 0x20..0x7e becomes '?', bytes of multi-byte UTF-8 included; a 300-byte
        // address gives 200 characters and "... (300 bytes)".
        for (const auto c : text.substr (0, longest))
            result += (c >= 0x20 && c < 0x7f) ? c : '?';

        if (text.size() > longest)
            result += "... (" + std::to_string (text.size()) + " bytes)";

        return result;
    }

    RefusalLog::~RefusalLog()
    {
        if (countTimer != 0)
            g_source_remove (countTimer);
    }

    void RefusalLog::refused (const std::string& line)
    {
        const auto now = g_get_monotonic_time();

        // A new window starts only when no count is pending: with 25 refusals in a burst, 20 lines
        // go out, 5 are counted, and a second later one line reports 5 more.
        if (now - windowStart >= G_USEC_PER_SEC && countTimer == 0)
        {
            windowStart = now;
            linesInWindow = 0;
        }

        if (linesInWindow < linesPerSecond)
        {
            ++linesInWindow;
            logLine (line);
            return;
        }

        ++untold;

        if (countTimer == 0)
            countTimer = g_timeout_add_seconds (1, onSecondOver, this);
    }

    gboolean RefusalLog::onSecondOver (gpointer self)
    {
        auto& log = *static_cast<RefusalLog*> (self);
        log.countTimer = 0;
        logLine ("... and " + std::to_string (log.untold) + " more refusals like these");
        log.untold = 0;
        // The timer starts the next window, so at most linesPerSecond lines follow the count line
        // within a second.
        log.windowStart = g_get_monotonic_time();
        log.linesInWindow = 0;
        return G_SOURCE_REMOVE;
    }
}
