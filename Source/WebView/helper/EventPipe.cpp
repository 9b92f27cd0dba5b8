/*
 * Holds the helper's outgoing frames in a queue and writes them to a non-blocking descriptor as
 * far as it takes them. send checks the hard bound, queues the frame and calls writeQueued, which
 * writes until the queue is empty or the pipe is full; when full it adds a GLib watch whose
 * callback onWritable resumes writing. frontWritten and queuedBytes carry partial writes from one
 * call to the next.
 */
#include "EventPipe.h"

#include "HelperLog.h"

#include <glib-unix.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace kestrix::webview::helper
{
    EventPipe::EventPipe (int descriptorToWrite) : descriptor (descriptorToWrite) {}

    EventPipe::~EventPipe()
    {
        // Removed so GLib never calls onWritable on a destroyed pipe.
        if (writeWatch != 0)
            g_source_remove (writeWatch);
    }

    bool EventPipe::hasRoomForQuestion (std::size_t frameBytes) const
    {
        // queuedBytes includes the unwritten rest of a partly written front frame.
        return frames.size() < questionBoundFrames && queuedBytes + frameBytes <= questionBoundBytes;
    }

    bool EventPipe::send (std::vector<std::uint8_t> frame)
    {
        // A refused frame is not queued at all, so a frame goes out whole or not at all.
        if (frames.size() >= hardBoundFrames || queuedBytes + frame.size() > hardBoundBytes)
            return false;

        queuedBytes += frame.size();
        frames.push_back (std::move (frame));
        writeQueued();
        return true;
    }

    void EventPipe::writeQueued()
    {
        while (! frames.empty())
        {
            const auto& front = frames.front();
            // A write may take part of a frame; frontWritten resumes where the last one stopped.
            const auto written = write (descriptor, front.data() + frontWritten, front.size() - frontWritten);

            if (written > 0)
            {
                frontWritten += static_cast<std::size_t> (written);
                queuedBytes -= static_cast<std::size_t> (written);

                if (frontWritten == front.size())
                {
                    frames.pop_front();
                    frontWritten = 0;
                }

                continue;
            }

            if (written < 0 && errno == EINTR)
                continue;

            // Pipe full: a single watch waits for room, and writing resumes from onWritable.
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (writeWatch == 0)
                    writeWatch = g_unix_fd_add (descriptor, G_IO_OUT, onWritable, this);

                return;
            }

            endBecause (errno == EPIPE ? "the event pipe was closed"
                                       : std::string ("writing events failed: ") + std::strerror (errno));
        }

        // Queue empty: nothing needs waking for room any more.
        if (writeWatch != 0)
        {
            g_source_remove (writeWatch);
            writeWatch = 0;
        }
    }

    gboolean EventPipe::onWritable (gint, GIOCondition, gpointer self)
    {
        auto& pipe = *static_cast<EventPipe*> (self);
        pipe.writeWatch = 0;   // writeQueued adds a new watch if it must wait again
        pipe.writeQueued();
        return G_SOURCE_REMOVE;
    }
}
