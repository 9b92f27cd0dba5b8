/*
    Crash capture: Breakpad's filter and minidump callback, the upload of a crash report, and the abort signal
    handler in front of Breakpad.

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
    thread of the host. The upload runs there; the feedback dialog runs on the message thread while the aborting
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

    /** Connection and stall limit of the crash upload. With the framework's default the Linux curl backend waits
        for ever, and the aborting thread (often the host's message thread) would never get to the dialog, nor
        the process to its end, when the server accepts the request and never answers. With a limit, curl gives
        up when connecting takes longer (name look-up included, which may need a resolver's second try after
        5 s), or when the transfer stays below 100 bytes a second for this long: a slow upload that keeps moving
        still goes through. curl averages the speed over its last few seconds, which include the request's own
        body, so a silent server holds the aborting thread for about 16 s. */
    constexpr int minidumpUploadTimeoutMs = 10000;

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
    // What the abort signal handler knows. It reads this inside a signal handler, so it is plain data written
    // before the handler is installed, or lock-free atomics.

    /** The Breakpad handler that reports aborts; null while none is installed. */
    std::atomic<google_breakpad::ExceptionHandler*> abortReporter { nullptr };

    /** What SIGABRT did before our handler took it; a declined abort goes there. */
    struct sigaction previousAbortAction {};

    /** The thread whose abort is in the filter or being reported; zero (no glibc thread's id) when none. */
    std::atomic<pthread_t> reportingThread { 0 };

    /** The thread that the running report waits for: the message thread, from the dialog step on. */
    std::atomic<pthread_t> threadTheReportWaitsFor { 0 };

    static_assert (std::atomic<pthread_t>::is_always_lock_free);
    static_assert (std::atomic<google_breakpad::ExceptionHandler*>::is_always_lock_free);

    /** How often a waiting abort looks whether it may go on. */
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
                                                     .withNumRedirectsToFollow (maxRedirects)))
        {
            answer = stream->readEntireStreamAsString();
        }

        juce::Logger::writeToLog ("event id:" + answer);
        return answer;
    }

    //==============================================================================
    /** Asks the user what happened. Runs on the message thread; returns once the user has closed the window. */
    void runFeedbackDialog (const juce::String& eventId)
    {
        auto* sentry = Sentry::getInstance();

        auto dialog = std::make_unique<juce::UserFeedbackDialog> (juce::String::fromUTF8 (sentry->dsn.c_str()),
                                                                  sentry->organizationSlug,
                                                                  sentry->projectSlug,
                                                                  eventId,
                                                                  sentry->userName,
                                                                  sentry->userEmail);

        dialog->addToDesktop (feedbackWindowStyleFlags);
        dialog->centreWithSize (feedbackDialogWidth, feedbackDialogHeight);
        dialog->runModalLoop();
    }

    void* runFeedbackDialogOnMessageThread (void* eventId)
    {
        runFeedbackDialog (*static_cast<const juce::String*> (eventId));
        return nullptr;
    }

    /** Breakpad has written the dump and asks what to do; the process ends once this returns. */
    bool minidumpCallback (const char* dumpFolder, const char* minidumpId, void* /*context*/, bool /*succeeded*/)
    {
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

        auto answer = sendMinidump (event, minidump);

        // From here on the report needs the message thread. Should that thread abort now (or have aborted during
        // the upload), it would wait in the abort handler for this report, and this report for it: the handler
        // reads this to end the process instead.
        threadTheReportWaitsFor.store (reinterpret_cast<pthread_t> (juce::MessageManager::getInstance()->getCurrentMessageThread()));

        // The aborting thread may be any thread; the window belongs to the message thread, which keeps running
        // because an abort suspends no other thread. When the message thread itself aborted, the framework runs
        // the function at once, so the modal loop runs here, nested in the signal handler, on that thread's own
        // stack.
        juce::MessageManager::getInstance()->callFunctionOnMessageThread (runFeedbackDialogOnMessageThread, &answer);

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
    long long monotonicMilliseconds() noexcept
    {
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    /** Ends the process at once as an unhandled abort does; no handler runs again, ours or anyone's. */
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

        if ((previous.sa_flags & SA_SIGINFO) != 0)
            previous.sa_sigaction (signal, info, context);
        else
            previous.sa_handler (signal);

        pthread_sigmask (SIG_SETMASK, &maskBefore, nullptr);
    }

    /**
        The SIGABRT handler: one abort at a time goes through Breakpad's filter, dump and callback.

        A second abort on the reporting thread (a heap check tripping again, code that aborts or terminates inside
        the dialog's modal loop) ends the process at once; the first report keeps what it has done. An abort on
        another thread waits until the running check or report is over (a declined abort lets it go on, a report
        ends the process), at most Sentry::abortWaitDuringReportMs, then ends the process; the message thread ends
        it at once when the report waits for it, as it could never come back to the report.

        Only async-signal-safe calls and lock-free atomics until Breakpad's HandleSignal. This frame is one of
        those that crashFilter skips, so HandleSignal is called from here directly.
    */
    void abortSignalHandler (int signal, siginfo_t* info, void* context)
    {
        const auto savedErrno = errno;
        auto* reporter = abortReporter.load();

        if (reporter != nullptr)
        {
            const auto self = pthread_self();
            const auto deadline = monotonicMilliseconds() + Sentry::abortWaitDuringReportMs;

            for (pthread_t holder = 0; ! reportingThread.compare_exchange_strong (holder, self); holder = 0)
            {
                if (holder == self || threadTheReportWaitsFor.load() == self || monotonicMilliseconds() >= deadline)
                    endProcessByAbort();

                const timespec pause { 0, abortWaitPollMs * 1000000L };
                nanosleep (&pause, nullptr);
            }

            // True once the minidump callback has run: the report is over.
            if (reporter->HandleSignal (signal, info, context))
                endProcessByAbort();

            reportingThread.store (0);
        }

        passOnToPreviousAbortHandler (signal, info, context);
        errno = savedErrno;
    }

    //==============================================================================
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

            previousAbortAction = abortActionBefore;
            reportingThread.store (0);
            threadTheReportWaitsFor.store (0);
            abortReporter.store (handler.get());

            // Breakpad gave this thread a 16 KB alternate signal stack and asks for its handler to run there. An
            // abort on this thread (for a plug-in: usually the host's message thread) would then run the upload
            // and the whole modal loop of the feedback dialog on those 16 KB. An abort is raised by the thread
            // itself, with its own stack still usable, so the abort handler runs on the aborting thread's stack
            // instead, and this thread gets back the signal stack it had (the host's, or none). The fault signals
            // stay deliverable during a report, so that a fault inside it reaches whoever handles faults.
            struct sigaction abortAction {};
            abortAction.sa_sigaction = abortSignalHandler;
            abortAction.sa_flags = SA_SIGINFO;
            sigemptyset (&abortAction.sa_mask);
            sigaction (SIGABRT, &abortAction, nullptr);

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
    // From here on an abort goes straight to the handler from before the set-up.
    abortReporter.store (nullptr);

    // Breakpad puts back every signal handler it found at its construction; the fault signals were given back at
    // once, and whoever has taken them since keeps them.
    const auto faultActions = currentFaultSignalActions();
    delete handler;
    restoreFaultSignalActions (faultActions);
}
