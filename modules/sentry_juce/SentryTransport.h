#pragma once

#include <sentry.h>

//==============================================================================
/**
    The crash-reporting client's transport: every envelope the client wants delivered comes here, on the thread
    that captured it, with the client's lock held. It copies the envelope, queues one upload job on the facade's
    pool and returns; the job sends the envelope's requests one after the other on the pool's thread.

    The data pointer is not used: the facade is reached through Sentry::getInstance().
*/
void transportFunction (const sentry_envelope_t* envelope, void* data);

/** Sends one prepared request, which it takes over, and writes the server's whole answer as one log line (nothing
    when no answer came). Always answers true, so that the next request of the envelope follows. A method other
    than POST or GET is a broken invariant and ends the process through reportingAssert. */
bool sendPreparedRequest (sentry_prepared_http_request_t* request);

/** The request's header lines in their order, each followed by CR LF; without its content-length line when the
    framework writes the length itself. */
juce::String joinHeaderLines (const sentry_prepared_http_request_t& request, bool withContentLength);

/** Called by the facade at its deletion, after the client has stopped: drops the queued uploads and gives the
    running one up to uploadFinishWaitMs to finish; one still waiting on the network then has its connection
    cancelled, logs nothing and is waited for. So no job outlives the log file, nor is the pool's thread killed
    inside the network code, which the pool's own destructor does to a job that outlasts its wait. The limits and
    their reasons are in SentryNetworkLimits.h. */
void stopUploads (juce::ThreadPool& pool);
