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
    for that second try. The cancel is therefore made on a thread of its own, never on the pool's owner's thread
    (often the message thread), which waits for it only within the bounds below.

    So no limit bounds a request's whole length; the stop step does. The framework pool's destructor gives a
    running job 5000 ms and then kills its thread, which inside curl leaves locks and sockets behind. A pool's owner
    therefore stops its jobs itself before that destructor runs (CancellableConnections::stopJobs): it lets a
    running request finish for a while, so that what is on its way still arrives, then has its connection cancelled
    and waits a bounded time for the job to return.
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
    feedback that a slow server is still taking is not cut off at once. The framework pool's destructor would give
    it as long; the dialog waits itself, so that the pool's destructor never has a job to kill. */
constexpr int feedbackCloseWaitMs = frameworkPoolStopWaitMs;

/** The longest time the dialog waits for a cancelled request to return. The cancel itself runs on a thread of its
    own, as it can wait for a name look-up (see above); a request still in a look-up after this is left to that
    thread, which owns the dialog's pool from then on and deletes it once the request has returned. */
constexpr int feedbackStopWaitMs = connectionCancelLatencyMs;

//==============================================================================
/** The longest time an upload of the transport waits for the connection, and for the server while it sends fewer
    than 100 bytes a second. */
constexpr int uploadTimeoutMs = 10000;

/** How long the facade's deletion lets a running upload finish before it cancels it: what the framework's pool
    gives its jobs. */
constexpr int uploadFinishWaitMs = frameworkPoolStopWaitMs;

/** The longest time the facade's deletion waits for a cancelled upload to return. */
constexpr int uploadStopWaitMs = 5000;

//==============================================================================
/*  A crash report runs inside the abort signal handler, where anything may have happened to the process: the heap's
    lock may be held by the very thread that aborted (the C library's heap check aborts while it holds it), the
    message thread may be waiting for the aborting thread, a server may stop answering. So the report gives signs
    of progress (a heartbeat) to a watchdog thread made at set-up, and the watchdog ends the process by SIGABRT once
    no sign has come for crashReportStallLimitMs. A step that has a bound of its own longer than that (the upload)
    announces how long it may stay silent. The report ends only when it is done or has stopped making progress. */

/** How long a crash report may go without a sign of progress before the watchdog ends the process. */
constexpr int crashReportStallLimitMs = 10000;

/** The crash upload's connect and stall limit, and what the upload may stay silent for before the watchdog takes it
    for a hang: curl gives up a silent server some seconds after its own stall limit (see above: its average speed
    still counts the request's body for a few seconds), about 16 s for a 10 s limit, later on a busy machine. A
    moving upload tells the watchdog as its body goes out. */
constexpr int minidumpUploadTimeoutMs = 10000;
constexpr int minidumpUploadSilenceMs = 3 * minidumpUploadTimeoutMs;

/** How long the report waits for the message thread to take the feedback dialog. A message thread that does not
    come within this is waiting for something that will not happen (often the aborting thread itself): the report
    then goes without the dialog. Below the stall limit, as nothing else shows progress during this wait. */
constexpr int dialogHandOffWaitMs = 5000;

/** How often the open feedback dialog tells the watchdog that the message thread still runs. */
constexpr int dialogHeartbeatIntervalMs = 1000;

static_assert (dialogHandOffWaitMs < crashReportStallLimitMs && dialogHeartbeatIntervalMs < crashReportStallLimitMs,
               "the report's own waits must end before the watchdog takes them for a hang");
