#pragma once

namespace kestrix::test
{
    /** The first argument that makes the crash test binary run as a crashing child instead of its tests. */
    inline constexpr const char* crashChildFlag = "--crash-child";

    /** Runs one crash scenario in this process: sets the crash reporting up as the plug-in factory does, then
        crashes as the arguments say, while a driver plays the user at the feedback dialog. What it sees goes to
        the standard output, one "key value" line at a time. Returns only when the process failed to end. */
    int runCrashChild (int argc, char** argv);

    /** The lines the child writes. */
    namespace childReport
    {
        inline constexpr const char* abortHandler = "abort-handler";          // "default", "previous" or "other"
        inline constexpr const char* faultHandlers = "fault-handlers";        // "unchanged" or "changed"
        inline constexpr const char* signalStack = "signal-stack";            // "unchanged" or "changed"
        inline constexpr const char* exceptionHandler = "exception-handler";  // "yes" or "no"
        inline constexpr const char* assertionLine = "assertion-line";        // the failing site's line
        inline constexpr const char* dialogSize = "dialog-size";              // "<width>x<height>"
        inline constexpr const char* dialogCentred = "dialog-centred";        // "yes" or "no"
        inline constexpr const char* dialogModal = "dialog-modal";            // "yes" or "no"
        inline constexpr const char* lastAssertion = "last-assertion";        // the facade's stored text then
        inline constexpr const char* subtitle = "subtitle";                   // after the feedback's answer
        inline constexpr const char* dialogClosed = "dialog-closed";
        inline constexpr const char* logLine = "log";                         // with --tee-log
        inline constexpr const char* previousAbortHandler = "previous-abort-handler";
        inline constexpr const char* previousFaultHandler = "previous-fault-handler";
        inline constexpr const char* stillAlive = "still-alive";
        inline constexpr const char* abortingAgain = "aborting-again";        // how, or on which thread
        inline constexpr const char* hostAbortHandler = "host-abort-handler";
        inline constexpr const char* handlersAfterForeignAbort = "handlers-after-foreign-abort";  // "kept" or "changed"
        inline constexpr const char* lateFaultHandler = "late-fault-handler";
        inline constexpr const char* setUpDoneAt = "set-up-done-at";          // the monotonic clock in ms
        inline constexpr const char* abortRestarts = "abort-restarts";        // "yes" or "no": SA_RESTART on SIGABRT
        inline constexpr const char* dialogOpenMs = "dialog-open-ms";         // how long the dialog was open
        inline constexpr const char* typedComments = "typed-comments";        // what the user typed in the end
        inline constexpr const char* copyLoaded = "copy-loaded";              // "a" or "b", and whether it loaded
        inline constexpr const char* abortHandlerAfterTearDown = "abort-handler-after-tear-down";  // copy, then "host" or "other"
        inline constexpr const char* hostAbortHandlerRan = "late-abort-handler";
    }

    /** Exit codes of the child's own handlers, installed before the set-up with --previous-handlers. */
    inline constexpr int previousAbortHandlerExitCode = 43;
    inline constexpr int previousFaultHandlerExitCode = 44;
    inline constexpr int childCannotBeTracedExitCode = 77;

    /** Exit code of the fault handler that the child installs after the set-up in "foreign-abort-then-fault". */
    inline constexpr int lateFaultHandlerExitCode = 45;

    /** Exit code of a child that only set the crash reporting up ("set-up-only"). */
    inline constexpr int setUpOnlyExitCode = 0;

    /** How long the driver keeps typing into the dialog's comments while another thread's abort waits
        ("--abort-again-in-dialog=another-thread-while-typing"): past the 30 s that once cut the report off. */
    inline constexpr int typingWhileAnotherAbortWaitsMs = 32000;

    /** What the driver types into the feedback dialog. */
    inline constexpr const char* feedbackName = "Ann Example";
    inline constexpr const char* feedbackEmail = "ann@example.com";
    inline constexpr const char* feedbackComments = "It stopped when the ball hit the paddle.";
}
