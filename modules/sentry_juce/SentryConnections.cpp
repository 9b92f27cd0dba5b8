#include "SentryConnections.h"

std::optional<juce::String> CancellableConnections::fetch (juce::WebInputStream& stream)
{
    if (! add (stream))
        return std::nullopt;

    const bool opened = stream.connect (nullptr) && ! stream.isError();
    auto answer = opened ? std::optional<juce::String> (stream.readEntireStreamAsString()) : std::nullopt;

    // The stream leaves the list before its owner destroys it.
    remove (stream);
    return answer;
}

bool CancellableConnections::stopJobs (juce::ThreadPool& pool, int finishWaitMs, int stopWaitMs,
                                       std::shared_ptr<void> keepAlive)
{
    if (pool.removeAllJobs (false, finishWaitMs))
        return true;

    // Still waiting on the network: asked to stop first, so that the job knows its answer was cut off.
    pool.removeAllJobs (true, 0);

    // Both hold keepAlive: whichever of this thread and the cancelling one finishes last lets the pool go.
    if (! juce::Thread::launch ([this, keepAlive] { cancelAll(); }))
        cancelAll();

    return pool.removeAllJobs (true, stopWaitMs);
}

bool CancellableConnections::currentJobShouldStop()
{
    auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
    return job != nullptr && job->shouldExit();
}

bool CancellableConnections::add (juce::WebInputStream& stream)
{
    const juce::ScopedLock sl (lock);

    if (currentJobShouldStop())
        return false;

    streams.add (&stream);
    return true;
}

void CancellableConnections::remove (juce::WebInputStream& stream)
{
    const juce::ScopedLock sl (lock);
    streams.removeAllInstancesOf (&stream);
}

void CancellableConnections::cancelAll()
{
    const juce::ScopedLock sl (lock);

    // The framework's cancel is made for this: it may be called while another thread waits in the stream.
    for (auto* stream : streams)
        stream->cancel();
}
