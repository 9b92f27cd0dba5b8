#pragma once

/*  The time limits of the module's requests that run on a pool, and why they fit together.

    What the framework's curl stream offers (juce_curl_Network.cpp): one "connection time-out", rounded up to whole
    seconds, which becomes both curl's connect limit (name look-up, TCP and TLS together) and its stall limit (the
    transfer staying below 100 bytes a second for that long). curl measures the speed over its last five seconds,
    and the request's own body counts, so a silent server is given up some seconds after the limit, later for a
    larger body. 0, the framework's default, means no limit at all. There is no limit on a request's whole length,
    and a cancelled stream is noticed when curl next wakes up, which it does at least once a second.

    curl 7.88 does not leave a name look-up when its connect limit passes or when the stream is cancelled: it waits
    for its resolver thread (seen here with a look-up held for 8 s: both a 3 s connect limit and a cancel after 1 s
    returned at 8 s). A look-up thus lasts as long as the system's resolver allows (by default 5 s per try and per
    name server, with a second try), and cancelling during one waits as long. The limits below leave a look-up room
    for that second try; that the cancel can wait for a resolver is the one wait here that they do not bound.

    So no limit bounds a request's whole length; the stop step does. The framework pool's destructor gives a
    running job 5000 ms and then kills its thread, which inside curl leaves locks and sockets behind. A pool's owner
    therefore stops its jobs itself before that destructor runs (CancellableConnections::stopJobs): it lets a
    running request finish for a while, so that what is on its way still arrives, then cancels its connection and
    waits for the job to return.
*/

/** What juce::ThreadPool's destructor gives a running job before it kills the thread (then after 500 ms more). */
constexpr int frameworkPoolStopWaitMs = 5000;

/** The longest time a cancelled connection takes to return: curl wakes the framework's stream at least once a
    second (its own timer, or 980 ms when it has none). Not for a cancelled name look-up, see above. */
constexpr int connectionCancelLatencyMs = 1000;

//==============================================================================
/** The feedback request's connect and stall limit. Above the resolver's 5 s, so that a look-up that needs its second
    try still connects, and well above the few seconds a busy server takes to answer: a silent server's request
    ends 6 to about 12 s after it started, with the dialog still open and the answer shown as an error. */
constexpr int feedbackRequestTimeoutMs = 6000;

/** When the feedback dialog closes, a running request gets this long to finish on its own before it is cancelled:
    feedback that a slow server is still taking is not cut off at once. With the cancel's latency after it, the
    dialog is done before the framework pool's wait runs out. */
constexpr int feedbackCloseWaitMs = frameworkPoolStopWaitMs - 2 * connectionCancelLatencyMs;

/** The longest time the dialog waits for a cancelled request to return. */
constexpr int feedbackStopWaitMs = connectionCancelLatencyMs;

static_assert (feedbackCloseWaitMs + feedbackStopWaitMs < frameworkPoolStopWaitMs,
               "the dialog must have stopped its requests before the pool's destructor would kill a thread");

//==============================================================================
/** The longest time an upload of the transport waits for the connection, and for the server while it sends fewer
    than 100 bytes a second. */
constexpr int uploadTimeoutMs = 10000;

/** How long the facade's deletion lets a running upload finish before it cancels it: what the framework's pool
    gives its jobs. */
constexpr int uploadFinishWaitMs = frameworkPoolStopWaitMs;

/** The longest time the facade's deletion waits for a cancelled upload to return. */
constexpr int uploadStopWaitMs = 5000;
