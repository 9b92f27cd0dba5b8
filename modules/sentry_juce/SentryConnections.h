#pragma once

//==============================================================================
/**
    The connections that the jobs of one pool have open, so that the pool's owner can cut them off when it stops
    the pool, instead of leaving the framework pool's destructor to kill a thread that waits inside curl.

    A job registers its stream only while the pool has not asked it to stop, and the owner asks before it cancels,
    both under one lock: either the job sees the request to stop, or its stream is cancelled.
*/
class CancellableConnections
{
public:
    CancellableConnections() = default;

    /** Runs on a pool job's thread: connects the stream and reads the whole answer. Nothing when no connection
        opened, or when the job had already been asked to stop. */
    std::optional<juce::String> fetch (juce::WebInputStream& stream);

    /** Runs on the pool's owner's thread. Drops the queued jobs and gives a running one finishWaitMs to end on its
        own; then asks it to stop, has its connection cancelled and waits up to stopWaitMs for it to return. Answers
        whether every job has ended.

        The cancel runs on a thread of its own: curl's cancel waits for a running name look-up, which the system's
        resolver may hold for many seconds, and the owner's thread is often the message thread. That thread holds
        keepAlive until the cancel has returned; it must keep this object alive (and whatever else the cancel
        reaches) when the owner may go before that. */
    bool stopJobs (juce::ThreadPool& pool, int finishWaitMs, int stopWaitMs, std::shared_ptr<void> keepAlive = {});

    /** True on a pool thread whose job the pool has asked to stop. */
    static bool currentJobShouldStop();

private:
    bool add (juce::WebInputStream&);
    void remove (juce::WebInputStream&);
    void cancelAll();

    juce::CriticalSection lock;
    juce::Array<juce::WebInputStream*> streams;

    JUCE_DECLARE_NON_COPYABLE (CancellableConnections)
};
