#pragma once

/*  The helper's events on their way to the plug-in: queued and written as the pipe takes them, so that a plug-in
    that reads slowly never stalls the page, and bounded, so that a page cannot grow the queue without end while
    the plug-in is not reading (its message thread busy loading a project, say).

    Navigation questions are what a page can make without limit (a hash changed in a loop), so they may fill the
    queue only up to its soft bound; past it the helper refuses navigations unasked. The other events (a load's
    outcome, the web process gone) each need a load or a crash, which the refused navigations no longer start, so
    they still go in up to a hard bound; past that an event is dropped with a log line, which nothing but a broken
    plug-in that never reads again should ever see.
*/

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kestrix::webview::helper
{
    class EventPipe
    {
    public:
        /** Questions fill the queue up to here. The bytes leave room for 16 questions at the longest address one
            may carry; the frames are a few seconds of a busy game's sound requests. */
        static constexpr std::size_t questionBoundFrames = 256;
        static constexpr std::size_t questionBoundBytes = 1u << 20;

        /** Every other event up to here: room for a few frames of the largest size on top of the questions. */
        static constexpr std::size_t hardBoundFrames = 1024;
        static constexpr std::size_t hardBoundBytes = 4u << 20;

        explicit EventPipe (int descriptor);
        ~EventPipe();

        EventPipe (const EventPipe&) = delete;
        EventPipe& operator= (const EventPipe&) = delete;

        /** Whether a question of this many bytes would still go in. */
        bool hasRoomForQuestion (std::size_t frameBytes) const;

        /** Queues a whole frame and writes what the pipe takes now. False when it was dropped for the hard bound. */
        bool send (std::vector<std::uint8_t> frame);

    private:
        void writeQueued();
        static gboolean onWritable (gint, GIOCondition, gpointer self);

        const int descriptor;
        std::deque<std::vector<std::uint8_t>> frames;
        std::size_t frontWritten = 0;   // bytes of the front frame already in the pipe
        std::size_t queuedBytes = 0;    // including those
        guint writeWatch = 0;
    };
}
