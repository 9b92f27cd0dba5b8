/*
    Crash capture: Breakpad's filter and minidump callback, the upload of a crash report, the abort signal handler in
    front of Breakpad, and the watchdog that bounds a report.

    Only aborts are reported. Breakpad's Linux handler catches the fault signals too, and its filter runs on the
    faulting thread, whose stack holds the faulting function right after the signal frame: a filter that looks
    for a frame of ours would take a bad memory access in our own code for one of our aborts. So once Breakpad is
    installed it keeps SIGABRT only; the fault signals go straight back to whoever handled them before.

    SIGABRT itself goes to a handler of ours, which hands each abort to Breakpad's ExceptionHandler::HandleSignal
    (the filter, the dump, the callback). Breakpad's own signal handler would hold its handler-stack mutex for the
    whole report: a second abort during the report (a heap check tripping again, code that aborts inside the
    dialog's modal loop, another thread of the host) would wait on that mutex for ever. And when its filter
    declines, it puts back every handler it found at its installation, even fault handlers that the host has
    installed since. Our handler lets one abort report at a time, ends the process when a second one cannot wait,
    and passes a declined abort on to the previous abort handler without touching any signal's handler.

    Everything from crashFilter on runs inside the SIGABRT handler on the aborting thread, which may be any
    thread of the host, in any state: the heap's lock may be held by that very thread (the C library's heap check
    aborts while holding it, so the report's first allocation would wait for ever), the message thread may be
    waiting for it. So a watchdog thread, made at set-up, is woken when the handler takes an abort and ends the
    process once the report has given no sign of progress for crashReportStallLimitMs (SentryNetworkLimits.h). A
    dump whose report never finished stays in the crash folder, and the next set-up deletes it.

    The upload runs on the aborting thread; the feedback dialog runs on the message thread while the aborting
    thread waits.
*/

namespace
{
    /** Room for return addresses in the filter's stack capture. */
    constexpr int crashFilterMaxFrames = 128;

    /** The filter's own frame and the two frames of the crash handler that call it (Breakpad's
        ExceptionHandler::HandleSignal and abortSignalHandler below); the next one is the signal frame. */
    constexpr int framesSkippedByFilter = 3;

    /** A capture of fewer frames holds nothing beyond the handler. */
    constexpr int fewestFramesForAMatch = 4;

    constexpr int feedbackWindowStyleFlags = juce::ComponentPeer::windowAppearsOnTaskbar
                                           | juce::ComponentPeer::windowHasTitleBar
                                           | juce::ComponentPeer::windowIsResizable
                                           | juce::ComponentPeer::windowHasMinimiseButton
                                           | juce::ComponentPeer::windowHasCloseButton;
    static_assert (feedbackWindowStyleFlags == 0xb9);

    constexpr int feedbackDialogWidth = 500;
    constexpr int feedbackDialogHeight = 620;

    /* The crash upload's connection and stall limit is minidumpUploadTimeoutMs (SentryNetworkLimits.h). With the
       framework's default the Linux curl backend waits for ever; with a limit, curl gives up when connecting takes
       longer (name look-up included, which may need a resolver's second try after 5 s), or when the transfer stays
       below 100 bytes a second for this long: a slow upload that keeps moving still goes through, and tells the
       watchdog so as it sends. */

    constexpr int maxRedirects = 5;

    const int faultSignals[] { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP };

    struct FaultSignalActions
    {
        struct sigaction actions[std::size (faultSignals)] {};
    };

    FaultSignalActions currentFaultSignalActions()
    {
        FaultSignalActions saved;

        for (size_t i = 0; i < std::size (faultSignals); ++i)
            sigaction (faultSignals[i], nullptr, &saved.actions[i]);

        return saved;
    }

    void restoreFaultSignalActions (const FaultSignalActions& saved)
    {
        for (size_t i = 0; i < std::size (faultSignals); ++i)
            sigaction (faultSignals[i], &saved.actions[i], nullptr);
    }

    //==============================================================================
    long long monotonicMilliseconds() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    void pauseMs (long ms) noexcept
    {
        const timespec pause { 0, ms * 1000000L };
        nanosleep (&pause, nullptr);
    }

    /** Ends the process at once as an unhandled abort does; no handler runs again, ours or anyone's. Callable from
        any thread, inside a signal handler or not. */
    [[noreturn]] void endProcessByAbort() noexcept
    {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset (&defaultAction.sa_mask);
        sigaction (SIGABRT, &defaultAction, nullptr);

        // Inside the handler SIGABRT is blocked; a raised one would wait for the handler to return.
        sigset_t abortSignal;
        sigemptyset (&abortSignal);
        sigaddset (&abortSignal, SIGABRT);
        pthread_sigmask (SIG_UNBLOCK, &abortSignal, nullptr);

        raise (SIGABRT);
        _exit (128 + SIGABRT);
    }

    //==============================================================================
    /**
        Ends the process when a crash report stops making progress.

        Its thread is made at set-up, so that nothing is made or allocated at the crash. The abort handler arms it
        with async-signal-safe calls only (atomics and a write to a pipe); the report then moves the time by which
        its next sign of progress is due. Once that time has passed, the watchdog ends the process by SIGABRT with
        the default action. Plain data and lock-free atomics: it is used from a signal handler, and may still be
        reached from a handler of this image after its facade has gone.
    */
    struct CrashWatchdog
    {
        std::atomic<bool> armed { false };
        std::atomic<bool> stopping { false };
        std::atomic<long long> progressDueMs { 0 };
        int wakeRead = -1, wakeWrite = -1;
        pthread_t thread {};
        bool running = false;

        /** How often an armed watchdog looks at the time; idle, it wakes this rarely to see whether it is to stop. */
        static constexpr int armedPollMs = 50;
        static constexpr int idlePollMs = 1000;

        /** On the set-up thread. */
        void start()
        {
            if (running)
                return;

            int fds[2];

            if (pipe2 (fds, O_CLOEXEC | O_NONBLOCK) != 0)
                return;

            wakeRead = fds[0];
            wakeWrite = fds[1];
            stopping.store (false);
            armed.store (false);

            // The thread takes no signal of the host's: a host's SIGINT or SIGCHLD is not ours to run.
            sigset_t all, before;
            sigfillset (&all);
            pthread_sigmask (SIG_SETMASK, &all, &before);
            running = pthread_create (&thread, nullptr, run, this) == 0;
            pthread_sigmask (SIG_SETMASK, &before, nullptr);

            if (! running)
                closePipe();
        }

        /** On the thread that deletes the facade. Returns within idlePollMs. */
        void stop()
        {
            if (! running)
                return;

            stopping.store (true);
            wake();
            pthread_join (thread, nullptr);
            running = false;
            closePipe();
        }

        // From here on async-signal-safe.
        void arm() noexcept
        {
            progressDueMs.store (monotonicMilliseconds() + crashReportStallLimitMs);
            armed.store (true);
            wake();
        }

        void disarm() noexcept                  { armed.store (false); }
        void beat() noexcept                    { allowSilence (crashReportStallLimitMs); }

        /** The report enters a step that has a bound of its own and may stay silent that long. Never shortens the
            time already allowed. */
        void allowSilence (int ms) noexcept
        {
            const auto due = monotonicMilliseconds() + ms;

            for (auto current = progressDueMs.load(); current < due;)
                if (progressDueMs.compare_exchange_weak (current, due))
                    break;
        }

        bool hasStalled() const noexcept        { return armed.load() && monotonicMilliseconds() > progressDueMs.load(); }

    private:
        void wake() noexcept
        {
            const char byte = 0;
            [[maybe_unused]] const auto written = ::write (wakeWrite, &byte, 1);
        }

        void closePipe()
        {
            close (wakeRead);
            close (wakeWrite);
            wakeRead = wakeWrite = -1;
        }

        static void* run (void* self)
        {
            auto& watchdog = *static_cast<CrashWatchdog*> (self);

            while (! watchdog.stopping.load())
            {
                pollfd woken { watchdog.wakeRead, POLLIN, 0 };
                poll (&woken, 1, watchdog.armed.load() ? armedPollMs : idlePollMs);

                char drained[64];
                while (::read (watchdog.wakeRead, drained, sizeof (drained)) > 0) {}

                if (watchdog.hasStalled())
                {
                    static const char message[] = "Crash report made no progress: ending the process\n";
                    [[maybe_unused]] const auto written = ::write (STDERR_FILENO, message, sizeof (message) - 1);
                    endProcessByAbort();
                }
            }

            return nullptr;
        }
    };

    static_assert (std::atomic<long long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

    CrashWatchdog watchdog;

    //==============================================================================
    // What the abort signal handler knows. It reads this inside a signal handler, so it is plain data written
    // before the handler is installed, or lock-free atomics.

    /** The Breakpad handler that reports aborts; null while none is installed. */
    std::atomic<google_breakpad::ExceptionHandler*> abortReporter { nullptr };

    /** What SIGABRT did before our handler took it; a declined abort goes there. */
    struct sigaction previousAbortAction {};

    /** True while our handler, though no longer SIGABRT's action, is still reached by a handler installed after it,
        which saved it and passes aborts on to it: a new set-up then reactivates it where it is. */
    bool handlerLeftInChain = false;

    /** The thread whose abort is in the filter or being reported; zero (no glibc thread's id) when none. */
    std::atomic<pthread_t> reportingThread { 0 };

    /** The thread that the running report waits for: the message thread, from the dialog step on. */
    std::atomic<pthread_t> threadTheReportWaitsFor { 0 };

    static_assert (std::atomic<pthread_t>::is_always_lock_free);
    static_assert (std::atomic<google_breakpad::ExceptionHandler*>::is_always_lock_free);

    /** How often a waiting abort, and a report that waits for the dialog, look whether they may go on. */
    constexpr long abortWaitPollMs = 10;

    //==============================================================================
    bool crashFilter (void* /*context*/)
    {
        // The image that holds this function is the plug-in (or whatever program links our code statically).
        Dl_info ownImage {};

        if (dladdr (reinterpret_cast<void*> (&crashFilter), &ownImage) == 0)
            return false;

        void* frames[crashFilterMaxFrames];
        const auto numFrames = backtrace (frames, crashFilterMaxFrames);

        // Frame 1 is normally the return into Breakpad's handler. A backtrace() that puts frames of its own in
        // front (a sanitizer's interceptor does) moves every frame behind it, and skipping the fixed count would
        // then land inside Breakpad, which is linked into our own image and would match every abort.
        int ownFrame = 0;

        for (int i = 1; i < numFrames; ++i)
        {
            if (frames[i] == __builtin_return_address (0))
            {
                ownFrame = i - 1;
                break;
            }
        }

        if (numFrames < fewestFramesForAMatch + ownFrame)
            return false;

        for (int i = ownFrame + framesSkippedByFilter; i < numFrames; ++i)
        {
            Dl_info frameImage {};

            if (dladdr (frames[i], &frameImage) != 0 && frameImage.dli_fbase == ownImage.dli_fbase)
                return true;
        }

        return false;
    }

    //==============================================================================
    juce::String demangledTypeName (const char* mangledName)
    {
        int status = 0;
        std::unique_ptr<char, decltype (&std::free)> demangled (abi::__cxa_demangle (mangledName, nullptr, nullptr, &status),
                                                                 &std::free);

        return juce::String::fromUTF8 (status == 0 && demangled != nullptr ? demangled.get() : mangledName);
    }

    /** Why the process aborted: an exception that ended in termination, else the stored assertion, else nothing
        known. The stored assertion is used up either way. */
    juce::String crashTransaction()
    {
        auto* sentry = Sentry::getInstance();
        const auto assertion = sentry->lastAssertion;
        sentry->lastAssertion = {};

        // An uncaught exception is still the thread's current one while std::terminate aborts.
        if (auto exception = std::current_exception())
        {
            try
            {
                std::rethrow_exception (exception);
            }
            catch (const std::exception& e)
            {
                return TRANS ("Unhandled Exception {type}: {what}")
                           .replace ("{type}", demangledTypeName (typeid (e).name()))
                           .replace ("{what}", juce::String::fromUTF8 (e.what()));
            }
            catch (...)
            {
                return TRANS ("Unhandled Unknown Exception");
            }
        }

        if (assertion.isNotEmpty())
            return assertion;

        return "CRASH!";
    }

    juce::String minidumpUrl (const std::string& dsn)
    {
        auto* parsed = sentry_dsn_new (dsn.c_str());
        const auto url = juce::String::fromUTF8 (sentry_dsn_get_minidump_url (parsed));
        sentry_dsn_free (parsed);
        return url;
    }

    /** Uploads event, minidump and attachments in one multipart request, synchronously, and returns the server's
        answer unparsed (empty when nothing could be sent or read). */
    juce::String sendMinidump (sentry_value_t event, const juce::MemoryBlock& minidump)
    {
        sentry_apply_scope_to_event (event);

        // Not parsed by the framework, so that the query with the key stays part of the address.
        auto url = juce::URL::createWithoutParsing (minidumpUrl (Sentry::getInstance()->dsn));

        url = url.withDataToUpload ("upload_file_minidump", "upload_file_minidump", minidump, "application/octet-stream");

        {
            auto* json = sentry_value_to_json (event);
            url = url.withParameter ("sentry", juce::String::fromUTF8 (json));
            sentry_free (json);
        }

        if (const auto* options = sentry_get_options())
        {
            for (size_t i = 0; i < sentry_options_get_attachment_count (options); ++i)
            {
                const auto name = juce::String::fromUTF8 (sentry_options_get_attachment_name (options, i));
                const auto path = juce::String::fromUTF8 (sentry_options_get_attachment_path (options, i));

                juce::MemoryBlock bytes;

                if (! juce::File (path).loadFileAsData (bytes))
                    continue;

                juce::Logger::writeToLog ("Attaching: " + path);
                url = url.withDataToUpload (name, name, bytes, "application/octet-stream");
            }
        }

        juce::String answer;

        if (auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                                     .withConnectionTimeoutMs (minidumpUploadTimeoutMs)
                                                     .withNumRedirectsToFollow (maxRedirects)
                                                     .withProgressCallback ([] (int, int)
                                                     {
                                                         // The body is on its way: the report moves.
                                                         watchdog.beat();
                                                         return true;
                                                     })))
        {
            answer = stream->readEntireStreamAsString();
        }

        juce::Logger::writeToLog ("event id:" + answer);
        return answer;
    }

    //==============================================================================
    /** What the feedback dialog needs, copied for the message thread, which may take it after the report has given
        up on it: the report and the posted function share it, and whoever comes first decides. */
    struct FeedbackDialogRequest
    {
        juce::String dsn, organizationSlug, projectSlug, eventId, userName, userEmail;

        enum State { posted, taken, abandoned, closed };
        std::atomic<int> state { posted };
    };

    /** While the dialog is open, the message thread shows the watchdog that it still runs. */
    class FeedbackDialogHeartbeat final : private juce::Timer
    {
    public:
        FeedbackDialogHeartbeat()               { startTimer (dialogHeartbeatIntervalMs); }
        ~FeedbackDialogHeartbeat() override     { stopTimer(); }

    private:
        void timerCallback() override           { watchdog.beat(); }
    };

    /** Asks the user what happened. Runs on the message thread; returns once the user has closed the window. */
    void runFeedbackDialog (const FeedbackDialogRequest& request)
    {
        const FeedbackDialogHeartbeat heartbeat;

        auto dialog = std::make_unique<juce::UserFeedbackDialog> (request.dsn, request.organizationSlug,
                                                                  request.projectSlug, request.eventId,
                                                                  request.userName, request.userEmail);

        dialog->addToDesktop (feedbackWindowStyleFlags);
        dialog->centreWithSize (feedbackDialogWidth, feedbackDialogHeight);
        dialog->runModalLoop();

        // The dialog's deletion may wait for a running feedback request (feedbackCloseWaitMs and then
        // feedbackStopWaitMs), with the timer standing still.
        watchdog.allowSilence (feedbackCloseWaitMs + feedbackStopWaitMs + crashReportStallLimitMs);
        dialog.reset();
    }

    /**
        The dialog step, from whatever thread the report runs on. The dialog belongs to the message thread, which
        keeps running because an abort suspends no other thread. When the message thread itself aborted, the
        modal loop runs here, nested in the signal handler, on that thread's own stack.

        From another thread the step is posted, as an owned copy, and the report waits for the message thread to
        take it, at most dialogHandOffWaitMs: a message thread that waits for the aborting thread never comes, and
        the report then goes on without the dialog. Once the dialog runs, the report waits while the dialog's
        heartbeat comes; the watchdog bounds that wait. An aborting thread that holds the MessageManagerLock keeps
        the message thread from running anything, so the dialog is left out at once.
    */
    void showFeedbackDialog (const juce::String& eventId)
    {
        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

        if (messageManager == nullptr)
            return;

        auto* sentry = Sentry::getInstance();
        auto request = std::make_shared<FeedbackDialogRequest>();
        request->dsn = juce::String::fromUTF8 (sentry->dsn.c_str());
        request->organizationSlug = sentry->organizationSlug;
        request->projectSlug = sentry->projectSlug;
        request->eventId = eventId;
        request->userName = sentry->userName;
        request->userEmail = sentry->userEmail;

        if (messageManager->isThisTheMessageThread())
        {
            runFeedbackDialog (*request);
            return;
        }

        if (messageManager->currentThreadHasLockedMessageManager())
            return;

        // From here on the report needs the message thread. Should that thread abort now (or have aborted during
        // the upload), it would wait in the abort handler for this report, and this report for it: the handler
        // reads this to end the process instead.
        threadTheReportWaitsFor.store (reinterpret_cast<pthread_t> (messageManager->getCurrentMessageThread()));

        const auto posted = juce::MessageManager::callAsync ([request]
        {
            auto expected = (int) FeedbackDialogRequest::posted;

            if (! request->state.compare_exchange_strong (expected, FeedbackDialogRequest::taken))
                return;

            runFeedbackDialog (*request);
            request->state.store (FeedbackDialogRequest::closed);
        });

        if (! posted)
            return;

        for (const auto deadline = monotonicMilliseconds() + dialogHandOffWaitMs;
             request->state.load() == FeedbackDialogRequest::posted && monotonicMilliseconds() < deadline;)
            pauseMs (abortWaitPollMs);

        auto expected = (int) FeedbackDialogRequest::posted;

        if (request->state.compare_exchange_strong (expected, FeedbackDialogRequest::abandoned))
            return;

        // Bounded by the watchdog: the open dialog beats, and a message thread that stops ends the process.
        while (request->state.load() != FeedbackDialogRequest::closed)
            pauseMs (abortWaitPollMs);
    }

    /** Breakpad has written the dump and asks what to do; the process ends once this returns. */
    bool minidumpCallback (const char* dumpFolder, const char* minidumpId, void* /*context*/, bool /*succeeded*/)
    {
        watchdog.beat();

        const auto dump = juce::File (juce::String::fromUTF8 (dumpFolder))
                              .getChildFile (juce::String::fromUTF8 (minidumpId) + ".dmp");

        juce::MemoryBlock minidump;

        // Nothing to report; the file, if any, stays for whoever looks into the crash folder.
        if (! dump.loadFileAsData (minidump))
            return true;

        auto event = sentry_value_new_event();
        sentry_value_set_by_key (event, "level", sentry_value_new_string ("fatal"));

        {
            const auto log = Sentry::getInstance()->fileLogger->getLogFile().loadFileAsString();
            sentry_set_extra ("Log", sentry_value_new_string (log.toRawUTF8()));
        }

        sentry_set_transaction (crashTransaction().toRawUTF8());

        watchdog.allowSilence (minidumpUploadSilenceMs);
        const auto answer = sendMinidump (event, minidump);
        watchdog.beat();

        showFeedbackDialog (answer);
        watchdog.beat();

        dump.deleteFile();
        sentry_value_decref (event);
        return true;
    }

    /** Breakpad's Linux form of the callback: the dump's full path, named by a fresh UUID, in the dump folder. */
    bool breakpadMinidumpCallback (const google_breakpad::MinidumpDescriptor& descriptor, void* context, bool succeeded)
    {
        const juce::File dump (juce::String::fromUTF8 (descriptor.path()));

        return minidumpCallback (descriptor.directory().c_str(),
                                 dump.getFileNameWithoutExtension().toRawUTF8(),
                                 context,
                                 succeeded);
    }

    //==============================================================================
    void callHandler (const struct sigaction& action, int signal, siginfo_t* info, void* context) noexcept
    {
        if ((action.sa_flags & SA_SIGINFO) != 0)
            action.sa_sigaction (signal, info, context);
        else
            action.sa_handler (signal);
    }

    /** A call of a previous handler on the alternate stack, its address handed over in two halves, as
        makecontext passes only int arguments. */
    struct AlternateStackCall
    {
        const struct sigaction* action;
        int signal;
        siginfo_t* info;
        void* context;
    };

    void runAlternateStackCall (unsigned int high, unsigned int low) noexcept
    {
        const auto address = ((std::uint64_t) high << 32) | (std::uint64_t) low;
        const auto& call = *reinterpret_cast<const AlternateStackCall*> ((std::uintptr_t) address);
        callHandler (*call.action, call.signal, call.info, call.context);
    }

    /** Runs the previous handler where the kernel would have run it: on the thread's alternate stack when it asked
        for one with SA_ONSTACK and the thread has one that is not in use. Our own handler runs on the thread's
        stack, so the switch is made here. */
    void callOnItsStack (const struct sigaction& action, int signal, siginfo_t* info, void* context) noexcept
    {
        stack_t alternateStack {};

        if ((action.sa_flags & SA_ONSTACK) == 0 || sigaltstack (nullptr, &alternateStack) != 0
            || (alternateStack.ss_flags & (SS_DISABLE | SS_ONSTACK)) != 0)
        {
            callHandler (action, signal, info, context);
            return;
        }

        AlternateStackCall call { &action, signal, info, context };
        const auto address = (std::uint64_t) reinterpret_cast<std::uintptr_t> (&call);

        ucontext_t back {}, onAlternateStack {};
        getcontext (&onAlternateStack);
        onAlternateStack.uc_stack.ss_sp = alternateStack.ss_sp;
        onAlternateStack.uc_stack.ss_size = alternateStack.ss_size;
        onAlternateStack.uc_link = &back;
        makecontext (&onAlternateStack, reinterpret_cast<void (*)()> (runAlternateStackCall), 2,
                     (unsigned int) (address >> 32), (unsigned int) (address & 0xffffffffu));
        swapcontext (&back, &onAlternateStack);
    }

    /** An abort that is not ours takes the course it would have taken without us: the previous handler runs as the
        kernel would have run it, and every signal keeps the handler it has now, ours included. */
    void passOnToPreviousAbortHandler (int signal, siginfo_t* info, void* context) noexcept
    {
        const auto previous = previousAbortAction;

        if (previous.sa_handler == SIG_IGN)
            return;

        if (previous.sa_handler == SIG_DFL)
            endProcessByAbort();

        if ((previous.sa_flags & (int) SA_RESETHAND) != 0)
        {
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            sigemptyset (&defaultAction.sa_mask);
            sigaction (signal, &defaultAction, nullptr);
        }

        sigset_t maskBefore;
        pthread_sigmask (SIG_BLOCK, &previous.sa_mask, &maskBefore);

        if ((previous.sa_flags & (int) SA_NODEFER) != 0)
        {
            sigset_t thisSignal;
            sigemptyset (&thisSignal);
            sigaddset (&thisSignal, signal);
            pthread_sigmask (SIG_UNBLOCK, &thisSignal, nullptr);
        }

        callOnItsStack (previous, signal, info, context);

        pthread_sigmask (SIG_SETMASK, &maskBefore, nullptr);
    }

    /** Whether this abort may be reported in the process at all. One sent by another process (kill or tgkill from
        outside) is no crash of ours. One raised while the thread already runs on its alternate stack (a host's
        fault handler that ends in abort()) would have the report run on that small stack. */
    bool mayReportHere (const siginfo_t* info) noexcept
    {
        if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid())
            return false;

        stack_t current {};
        return sigaltstack (nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) == 0;
    }

    /**
        The SIGABRT handler: one abort at a time goes through Breakpad's filter, dump and callback, with the watchdog
        armed from the moment it is taken, so that even the filter is bounded.

        A second abort on the reporting thread (a heap check tripping again, code that aborts or terminates inside
        the dialog's modal loop) ends the process at once; the first report keeps what it has done. An abort on
        another thread waits while the running check or report makes progress (a declined abort lets it go on, a
        report ends the process, and a report that stops makes the watchdog end it); the message thread ends it at
        once when the report waits for it, as it could never come back to the report.

        Only async-signal-safe calls and lock-free atomics until Breakpad's HandleSignal. This frame is one of
        those that crashFilter skips, so HandleSignal is called from here directly.
    */
    void abortSignalHandler (int signal, siginfo_t* info, void* context)
    {
        const auto savedErrno = errno;
        auto* reporter = abortReporter.load();

        if (reporter != nullptr && mayReportHere (info))
        {
            const auto self = pthread_self();

            for (pthread_t holder = 0; ! reportingThread.compare_exchange_strong (holder, self); holder = 0)
            {
                if (holder == self || threadTheReportWaitsFor.load() == self || watchdog.hasStalled())
                    endProcessByAbort();

                pauseMs (abortWaitPollMs);
            }

            watchdog.arm();

            // True once the minidump callback has run: the report is over.
            if (reporter->HandleSignal (signal, info, context))
                endProcessByAbort();

            watchdog.disarm();
            reportingThread.store (0);
        }

        passOnToPreviousAbortHandler (signal, info, context);
        errno = savedErrno;
    }

    bool isOurAbortAction (const struct sigaction& action)
    {
        return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == abortSignalHandler;
    }

    /** Keeps the image that holds this code loaded for the rest of the process: a handler of ours that a host or
        another plug-in has saved may be called after our plug-in has been unloaded. */
    void keepOwnImageLoaded()
    {
        Dl_info ownImage {};

        if (dladdr (reinterpret_cast<void*> (&abortSignalHandler), &ownImage) != 0 && ownImage.dli_fname != nullptr)
            dlopen (ownImage.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }

    //==============================================================================
    /** Dumps of reports that did not finish hold host memory and will never be sent: deleted, each with a log line. */
    void deleteDumpsLeftBehind (const juce::File& crashFolder)
    {
        for (const auto& dump : crashFolder.findChildFiles (juce::File::findFiles, false, "*.dmp"))
            if (dump.deleteFile())
                juce::Logger::writeToLog ("Deleted the dump of an unfinished crash report: " + dump.getFullPathName());
    }

    /** Breakpad's handler with the module's filter and callback, holding SIGABRT only when installed. */
    std::unique_ptr<google_breakpad::ExceptionHandler, SentryExceptionHandlerDeleter>
        createExceptionHandler (const juce::String& dumpFolder, bool install)
    {
        // backtrace() loads the unwinder on its first call; that must not happen first inside a signal handler.
        void* warmUp[1];
        backtrace (warmUp, 1);

        const auto faultActions = currentFaultSignalActions();

        struct sigaction abortActionBefore {};
        sigaction (SIGABRT, nullptr, &abortActionBefore);

        stack_t signalStack {};
        const auto hadSignalStack = sigaltstack (nullptr, &signalStack) == 0;

        std::unique_ptr<google_breakpad::ExceptionHandler, SentryExceptionHandlerDeleter> handler (
            new google_breakpad::ExceptionHandler (google_breakpad::MinidumpDescriptor (dumpFolder.toStdString()),
                                                   crashFilter, breakpadMinidumpCallback, nullptr, install, -1));

        if (install)
        {
            restoreFaultSignalActions (faultActions);
            keepOwnImageLoaded();
            watchdog.start();

            reportingThread.store (0);
            threadTheReportWaitsFor.store (0);

            // Breakpad gave this thread a 16 KB alternate signal stack and asks for its handler to run there. An
            // abort on this thread (for a plug-in: usually the host's message thread) would then run the upload
            // and the whole modal loop of the feedback dialog on those 16 KB. An abort is raised by the thread
            // itself, with its own stack still usable, so the abort handler runs on the aborting thread's stack
            // instead, and this thread gets back the signal stack it had (the host's, or none). The fault signals
            // stay deliverable during a report, so that a fault inside it reaches whoever handles faults. The
            // previous handler's SA_RESTART is kept, as it decides how the interrupted thread's call goes on when
            // an abort is passed on to it.
            if (handlerLeftInChain)
            {
                // A later handler still passes aborts on to ours: it is reactivated where it is.
                sigaction (SIGABRT, &abortActionBefore, nullptr);
            }
            else
            {
                previousAbortAction = abortActionBefore;

                struct sigaction abortAction {};
                abortAction.sa_sigaction = abortSignalHandler;
                abortAction.sa_flags = SA_SIGINFO | (abortActionBefore.sa_flags & SA_RESTART);
                sigemptyset (&abortAction.sa_mask);
                sigaction (SIGABRT, &abortAction, nullptr);
            }

            abortReporter.store (handler.get());

            if (hadSignalStack)
            {
                if ((signalStack.ss_flags & SS_DISABLE) != 0)
                {
                    stack_t disabled {};
                    disabled.ss_flags = SS_DISABLE;
                    sigaltstack (&disabled, nullptr);
                }
                else
                {
                    signalStack.ss_flags = 0;
                    sigaltstack (&signalStack, nullptr);
                }
            }
        }

        return handler;
    }
}

//==============================================================================
void SentryExceptionHandlerDeleter::operator() (google_breakpad::ExceptionHandler* handler) const noexcept
{
    const auto wasReporting = abortReporter.exchange (nullptr) != nullptr;

    // Breakpad puts back every signal handler it found at its construction; whoever has taken one since keeps it.
    const auto faultActions = currentFaultSignalActions();
    struct sigaction abortAction {};
    sigaction (SIGABRT, nullptr, &abortAction);

    delete handler;

    restoreFaultSignalActions (faultActions);
    sigaction (SIGABRT, &abortAction, nullptr);

    if (! wasReporting)
        return;

    // The handler from before the set-up comes back only while ours is the one installed. A handler installed
    // after ours (the host's, or another plug-in's crash reporting) stays, and so does ours behind it: that handler
    // may pass aborts on to it, and ours, with no reporter, passes them on to the one before it.
    handlerLeftInChain = ! isOurAbortAction (abortAction);

    if (! handlerLeftInChain)
        sigaction (SIGABRT, &previousAbortAction, nullptr);

    watchdog.stop();
}
