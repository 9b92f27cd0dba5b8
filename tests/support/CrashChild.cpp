#include "CrashChild.h"
#include "ForeignThread.h"
#include "SignalHandlers.h"
#include "TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// The crash test binary run as a child: a stand-in for a host process with the plug-in's code in it, which sets
// the crash reporting up as the factory does and then crashes for real. It writes what it sees to the standard
// output with write(2), because some of it runs inside a signal handler.

namespace kestrix::test
{
    namespace
    {
        void report (const char* key, const juce::String& value = {})
        {
            const auto line = juce::String (key) + (value.isEmpty() ? "" : " " + value) + "\n";
            [[maybe_unused]] const auto written = ::write (STDOUT_FILENO, line.toRawUTF8(), line.getNumBytesAsUTF8());
        }

        void writeRaw (const char* text)
        {
            [[maybe_unused]] const auto written = ::write (STDOUT_FILENO, text, std::strlen (text));
        }

        //==============================================================================
        // Handlers a host had before the plug-in came: they say that they ran and end the process.
        void previousAbortHandler (int)
        {
            writeRaw ("previous-abort-handler\n");
            _exit (previousAbortHandlerExitCode);
        }

        /** With --previous-handlers=on-alternate-stack: installed with SA_ONSTACK and SA_RESTART, it says whether
            it runs on the thread's alternate stack, as the kernel would have run it. */
        void previousAbortHandlerOnItsStack (int, siginfo_t*, void*)
        {
            stack_t current {};
            sigaltstack (nullptr, &current);
            writeRaw ((current.ss_flags & SS_ONSTACK) != 0 ? "previous-abort-handler on-alternate-stack\n"
                                                           : "previous-abort-handler on-the-threads-stack\n");
            _exit (previousAbortHandlerExitCode);
        }

        /** An alternate signal stack for the main thread, as a host gives its threads for its fault handlers. */
        void giveThisThreadAnAlternateStack()
        {
            static std::vector<char> memory ((size_t) SIGSTKSZ * 4);
            stack_t alternate {};
            alternate.ss_sp = memory.data();
            alternate.ss_size = memory.size();
            sigaltstack (&alternate, nullptr);
        }

        void previousFaultHandler (int)
        {
            writeRaw ("previous-fault-handler\n");
            _exit (previousFaultHandlerExitCode);
        }

        [[noreturn]] void endByDefaultAbort()
        {
            signal (SIGABRT, SIG_DFL);
            sigset_t abortSignal;
            sigemptyset (&abortSignal);
            sigaddset (&abortSignal, SIGABRT);
            pthread_sigmask (SIG_UNBLOCK, &abortSignal, nullptr);
            raise (SIGABRT);
            _exit (128 + SIGABRT);
        }

        // A host that survives an abort of its own: its handler notes it and returns.
        std::atomic<bool> hostAbortHandled { false };

        void recoveringHostAbortHandler (int)
        {
            writeRaw ("host-abort-handler\n");
            hostAbortHandled = true;
        }

        // A fault handler that the host installs after the plug-in has set its crash reporting up.
        void lateFaultHandler (int)
        {
            writeRaw ("late-fault-handler\n");
            _exit (lateFaultHandlerExitCode);
        }

        void installPreviousHandlers (bool abortHandlerOnAlternateStack)
        {
            struct sigaction action {};
            sigemptyset (&action.sa_mask);

            if (abortHandlerOnAlternateStack)
            {
                giveThisThreadAnAlternateStack();
                action.sa_sigaction = previousAbortHandlerOnItsStack;
                action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
            }
            else
            {
                action.sa_handler = previousAbortHandler;
            }

            sigaction (SIGABRT, &action, nullptr);
            action = {};
            sigemptyset (&action.sa_mask);

            action.sa_handler = previousFaultHandler;
            for (auto signal : SignalHandlers::faultSignals)
                sigaction (signal, &action, nullptr);
        }

        void installHandler (int signal, void (*handler) (int))
        {
            struct sigaction action {};
            sigemptyset (&action.sa_mask);
            action.sa_handler = handler;
            sigaction (signal, &action, nullptr);
        }

        void reportSignalChanges (const SignalHandlers& before)
        {
            const auto now = SignalHandlers::current();

            report (childReport::abortHandler, now.abort.sa_handler == SIG_DFL ? "default"
                                                   : SignalHandlers::sameAction (now.abort, before.abort) ? "previous"
                                                                                                           : "other");
            report (childReport::faultHandlers, now.sameFaultHandlers (before) ? "unchanged" : "changed");
            report (childReport::signalStack, now.sameSignalStack (before) ? "unchanged" : "changed");
        }

        //==============================================================================
        /** Writes every log line to the standard output as well, then into the facade's log file. */
        struct TeeLogger final : juce::Logger
        {
            explicit TeeLogger (juce::FileLogger& fileLoggerToUse) : fileLogger (fileLoggerToUse) {}

            void logMessage (const juce::String& message) override
            {
                report (childReport::logLine, message);
                fileLogger.logMessage (message);

                // The crash upload logs its attachments right before it sends the request.
                if (onUploadStarting != nullptr && message.startsWith ("Attaching: "))
                    std::exchange (onUploadStarting, nullptr)();
            }

            juce::FileLogger& fileLogger;

            /** Called once, on the reporting thread, when the crash upload is about to be sent. */
            std::function<void()> onUploadStarting;
        };

        //==============================================================================
        /**
            Plays the user at the feedback dialog, from the message thread: once the dialog shows, it reports what it
            looks like, fills the form, presses send, waits for the server's answer in the form, reports it and
            closes the window with its close button's action.
        */
        class FeedbackDialogDriver final : private juce::Timer
        {
        public:
            /** With abortAgain, the driver calls it once the dialog shows, instead of filling the form, and then
                leaves the dialog open; with keepTyping as well, it types into the comments for
                typingWhileAnotherAbortWaitsMs and then sends and closes as a user would. */
            FeedbackDialogDriver (std::function<void()> abortAgainToUse, bool keepTypingToUse)
                : abortAgain (std::move (abortAgainToUse)), keepTyping (keepTypingToUse)
            {
                startTimer (20);
            }

            ~FeedbackDialogDriver() override   { stopTimer(); }

        private:
            void timerCallback() override
            {
                if (dialog == nullptr)
                    findDialog();
                else if (typingUntil > 0.0)
                    typeOn();
                else
                    waitForAnswer();
            }

            void findDialog()
            {
                auto& desktop = juce::Desktop::getInstance();

                for (int i = 0; i < desktop.getNumComponents(); ++i)
                {
                    if (auto* found = dynamic_cast<juce::UserFeedbackDialog*> (desktop.getComponent (i)))
                    {
                        if (! found->isShowing())
                            return;

                        dialog = found;
                        describeAndSend();
                        return;
                    }
                }
            }

            void describeAndSend()
            {
                report (childReport::dialogSize, juce::String (dialog->getWidth()) + "x" + juce::String (dialog->getHeight()));

                const auto mainArea = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
                const auto centred = std::abs (dialog->getBounds().getCentreX() - mainArea.getCentreX()) <= 1
                                  && std::abs (dialog->getBounds().getCentreY() - mainArea.getCentreY()) <= 1;
                report (childReport::dialogCentred, centred ? "yes" : "no");
                report (childReport::dialogModal, dialog->isCurrentlyModal() ? "yes" : "no");
                report (childReport::lastAssertion, Sentry::getInstance()->lastAssertion);

                shownAt = juce::Time::getMillisecondCounterHiRes();

                if (abortAgain != nullptr)
                {
                    abortAgain();

                    if (! keepTyping)
                    {
                        stopTimer();
                        return;
                    }

                    typingUntil = shownAt + typingWhileAnotherAbortWaitsMs;
                    return;
                }

                fillAndSend();
            }

            /** One more character every half second, as a slow typist adds to the comments. */
            void typeOn()
            {
                auto* comments = findChild<juce::TextEditor> (*dialog, "comments");

                if (comments == nullptr)
                    return;

                const auto now = juce::Time::getMillisecondCounterHiRes();

                if (now < typingUntil)
                {
                    if (now - lastKeyAt >= 500.0)
                    {
                        const juce::String sentence (feedbackComments);
                        comments->insertTextAtCaret (sentence.substring (typed % sentence.length(), typed % sentence.length() + 1));
                        ++typed;
                        lastKeyAt = now;
                    }

                    return;
                }

                typingUntil = 0.0;
                report (childReport::typedComments, comments->getText());
                fillAndSend (false);
            }

            void fillAndSend (bool withComments = true)
            {
                if (auto* name = findChild<juce::Label> (*dialog, "name"))
                    name->setText (feedbackName, juce::sendNotification);

                if (auto* email = findChild<juce::Label> (*dialog, "email"))
                    email->setText (feedbackEmail, juce::sendNotification);

                if (auto* comments = findChild<juce::TextEditor> (*dialog, "comments"); comments != nullptr && withComments)
                    comments->setText (feedbackComments);

                if (auto* send = findChild<juce::TextButton> (*dialog, "send"))
                    send->triggerClick();
            }

            // The overlay comes up with the press and goes again once the answer has been put into the form.
            void waitForAnswer()
            {
                auto* overlay = findChild<juce::Component> (*dialog, "loadingOverlay");

                if (overlay == nullptr)
                    return;

                if (overlay->isVisible())
                {
                    overlaySeen = true;
                    return;
                }

                if (! overlaySeen)
                    return;

                if (auto* subtitle = findChild<juce::Label> (*dialog, "subtitle"))
                    report (childReport::subtitle, subtitle->getText());

                stopTimer();
                report (childReport::dialogOpenMs, juce::String (juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - shownAt)));
                report (childReport::dialogClosed);
                dialog->userTriedToCloseWindow();
            }

            std::function<void()> abortAgain;
            bool keepTyping = false;
            juce::Component::SafePointer<juce::UserFeedbackDialog> dialog;
            bool overlaySeen = false;
            double shownAt = 0.0, typingUntil = 0.0, lastKeyAt = 0.0;
            int typed = 0;
        };
    }

    //==============================================================================
    // The places where the child crashes: functions of the plug-in's own image, found by name in the minidump.
    namespace crashsite
    {
        volatile bool invariantHolds = false;

        const int assertionLine = __LINE__ + 1;
        __attribute__ ((noinline)) void failInvariant()   { reportingAssert (invariantHolds); }

        __attribute__ ((noinline)) void throwRuntimeError()
        {
            Sentry::logAssertion ("a stored assertion", "CrashChild.cpp", 1);
            throw std::runtime_error ("the sampler lost its voices");
        }

        __attribute__ ((noinline)) void throwInteger()    { throw 42; }
        __attribute__ ((noinline)) void callAbort()       { std::abort(); }
        __attribute__ ((noinline)) void callTerminate()   { std::terminate(); }

        // The C library's heap check finds the second free and aborts.
        __attribute__ ((noinline)) void freeTwice()
        {
            void* volatile block = std::malloc (24);
            std::free (block);
            std::free (block);
        }

        // A block too large for the per-thread cache: the C library frees it under its arena's lock and aborts
        // with that lock held, so the report's first allocation on this thread can never get it.
        __attribute__ ((noinline)) void freeLargeBlockTwice()
        {
            void* volatile block = std::malloc (5000);
            std::free (block);
            std::free (block);
        }

        __attribute__ ((noinline)) void writeThroughNullPointer()
        {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        }
    }

    //==============================================================================
    namespace
    {
        /** Says how the child aborts a second time, then does. */
        void abortAgain (const char* how, void (*crash)())
        {
            report (childReport::abortingAgain, how);
            crash();
        }

        /** What the driver does once the dialog of the first report shows; none when it is to be used as a user
            would. */
        std::function<void()> abortAgainInDialog (const juce::String& how)
        {
            if (how == "abort")           return [] { abortAgain ("abort", crashsite::callAbort); };
            if (how == "terminate")       return [] { abortAgain ("terminate", crashsite::callTerminate); };
            if (how == "double-free")     return [] { abortAgain ("double-free", crashsite::freeTwice); };
            if (how == "another-thread" || how == "another-thread-while-typing")
                return [] { std::thread (abortAgain, "another-thread", crashsite::callAbort).detach(); };
            return {};
        }

        /** What happens on the reporting thread right before the crash upload is sent. */
        std::function<void()> abortAgainDuringUpload (const juce::String& where)
        {
            if (where == "another-thread")
                return [] { std::thread (abortAgain, "another-thread", crashsite::callAbort).detach(); };

            if (where == "message-thread")
                return [] { juce::MessageManager::callAsync ([] { abortAgain ("message-thread", crashsite::callAbort); }); };

            return {};
        }

        /** A host that stops processing on its message thread: it waits for the audio thread, which aborts in our
            code. The wait's bound is far beyond the child's life. */
        void abortWhileTheMessageThreadWaitsForIt()
        {
            static juce::WaitableEvent workerDone;

            juce::MessageManager::callAsync ([]
            {
                std::thread ([] { crashsite::callAbort(); workerDone.signal(); }).detach();
                workerDone.wait (120000);
            });
        }

        /** An abort on a thread that holds the MessageManagerLock, as the framework's VST3 wrapper holds it while
            it creates the editor: the message thread stands still until the lock is released. */
        void abortHoldingTheMessageManagerLock()
        {
            std::thread ([]
            {
                const juce::MessageManagerLock lock;
                crashsite::callAbort();
            }).detach();
        }

        /** A host's fault handler, on the thread's alternate stack, that ends in an abort in our code. */
        void faultHandlerThatAborts (int)
        {
            crashsite::callAbort();
        }

        void abortOnTheAlternateStack()
        {
            giveThisThreadAnAlternateStack();

            struct sigaction action {};
            sigemptyset (&action.sa_mask);
            action.sa_handler = faultHandlerThatAborts;
            action.sa_flags = SA_ONSTACK;
            sigaction (SIGSEGV, &action, nullptr);

            juce::MessageManager::callAsync ([] { raise (SIGSEGV); });
        }

        /** Another process sends the main thread a SIGABRT (tgkill from outside, as "kill -ABRT" does to a
            process): no crash of ours. */
        void abortSentByAnotherProcess()
        {
            const auto target = getpid();

            if (fork() == 0)
            {
                syscall (SYS_tgkill, target, target, SIGABRT);
                _exit (0);
            }
        }

        //==============================================================================
        /** One of the two copies of the crash module (tests/support/CrashModuleCopy.cpp), loaded as a host loads a
            plug-in. */
        struct ModuleCopy
        {
            juce::String name;
            void* library = nullptr;
            void (*setUp) (const char*) = nullptr;
            void (*tearDown)() = nullptr;
            void (*abortInside)() = nullptr;

            bool load (const char* path)
            {
                library = dlopen (path, RTLD_NOW | RTLD_LOCAL);

                if (library == nullptr)
                    return false;

                setUp = reinterpret_cast<void (*) (const char*)> (dlsym (library, "kestrixCopySetUp"));
                tearDown = reinterpret_cast<void (*)()> (dlsym (library, "kestrixCopyTearDown"));
                abortInside = reinterpret_cast<void (*)()> (dlsym (library, "kestrixCopyAbort"));
                return setUp != nullptr && tearDown != nullptr && abortInside != nullptr;
            }
        };

        ModuleCopy moduleCopies[2] { { "a" }, { "b" } };

        /** The host's SIGABRT handler, installed after both copies: it says that it ran and passes the abort on to
            the handler it found, as a crash reporter of the host's would. */
        struct sigaction abortActionBeforeHost {};

        void hostChainingAbortHandler (int signal, siginfo_t* info, void* context)
        {
            writeRaw ("late-abort-handler\n");

            if ((abortActionBeforeHost.sa_flags & SA_SIGINFO) != 0)
                abortActionBeforeHost.sa_sigaction (signal, info, context);
            else if (abortActionBeforeHost.sa_handler == SIG_DFL || abortActionBeforeHost.sa_handler == SIG_IGN)
                endByDefaultAbort();
            else
                abortActionBeforeHost.sa_handler (signal);
        }

        /** Both copies set up, then the host's handler, then the copies named by --tear-down torn down and unloaded
            in that order; the copy left, if any, aborts in its own code on another thread, else the host aborts.
            With hostDoubleFree the host's own code (this binary, whose own crash reporting is not set up here)
            frees a large block twice instead, with both copies loaded. */
        void twoCopiesOfTheModule (const juce::String& dsn, const juce::StringArray& tearDownOrder, bool hostDoubleFree)
        {
            for (auto [copy, path] : { std::pair<ModuleCopy*, const char*> { &moduleCopies[0], KESTRIX_CRASH_MODULE_COPY_A },
                                       { &moduleCopies[1], KESTRIX_CRASH_MODULE_COPY_B } })
            {
                const auto loaded = copy->load (path);
                report (childReport::copyLoaded, copy->name + (loaded ? " yes" : " no"));

                if (loaded)
                    copy->setUp (dsn.toRawUTF8());
            }

            struct sigaction hostAction {};
            sigemptyset (&hostAction.sa_mask);
            hostAction.sa_sigaction = hostChainingAbortHandler;
            hostAction.sa_flags = SA_SIGINFO;
            sigaction (SIGABRT, &hostAction, &abortActionBeforeHost);

            ModuleCopy* left = nullptr;

            for (auto& copy : moduleCopies)
            {
                if (! tearDownOrder.contains (copy.name))
                    left = &copy;
            }

            for (auto& name : tearDownOrder)
            {
                for (auto& copy : moduleCopies)
                {
                    if (copy.name != name || copy.library == nullptr)
                        continue;

                    copy.tearDown();
                    dlclose (copy.library);

                    struct sigaction now {};
                    sigaction (SIGABRT, nullptr, &now);
                    report (childReport::abortHandlerAfterTearDown,
                            copy.name + (SignalHandlers::sameAction (now, hostAction) ? " host" : " other"));
                }
            }

            report (childReport::setUpDoneAt, juce::String (juce::Time::getMillisecondCounterHiRes(), 1));

            if (hostDoubleFree)
                juce::MessageManager::callAsync (crashsite::freeLargeBlockTwice);
            else if (left != nullptr && left->abortInside != nullptr)
                std::thread (left->abortInside).detach();
            else
                kestrixRunOnForeignThread (std::abort);
        }

        /** The host raises an abort of its own, which its handler survives, then faults in the plug-in's code. */
        void foreignAbortThenFault()
        {
            for (auto signal : SignalHandlers::faultSignals)
                installHandler (signal, lateFaultHandler);

            const auto beforeAbort = SignalHandlers::current();

            kestrixRaiseOnForeignThread (SIGABRT);

            // The host's handler runs on the foreign thread; the bound only keeps a broken abort path from holding
            // the child.
            for (int i = 0; i < 1000 && ! hostAbortHandled; ++i)
                juce::Thread::sleep (10);

            const auto afterAbort = SignalHandlers::current();
            report (childReport::handlersAfterForeignAbort,
                    afterAbort.sameFaultHandlers (beforeAbort) && SignalHandlers::sameAction (afterAbort.abort, beforeAbort.abort)
                        ? "kept" : "changed");

            juce::MessageManager::callAsync (crashsite::writeThroughNullPointer);
        }
    }

    //==============================================================================
    int runCrashChild (int argc, char** argv)
    {
        juce::StringArray arguments;
        for (int i = 2; i < argc; ++i)
            arguments.add (argv[i]);

        const auto scenario = arguments[0];
        const auto option = [&arguments] (const juce::String& name) { return arguments.contains ("--" + name); };
        const auto value = [&arguments] (const juce::String& name)
        {
            for (auto& argument : arguments)
                if (argument.startsWith ("--" + name + "="))
                    return argument.fromFirstOccurrenceOf ("=", false, false);

            return juce::String();
        };

        // The child aborts on purpose: no core files. A driver or a crash path that hangs ends the child.
        const rlimit noCoreFiles { 0, 0 };
        setrlimit (RLIMIT_CORE, &noCoreFiles);
        alarm (60);

        if (option ("previous-handlers") || value ("previous-handlers").isNotEmpty())
            installPreviousHandlers (value ("previous-handlers") == "on-alternate-stack");

        // A host that survives its own aborts, with fault handlers that it replaces after the set-up.
        if (scenario == "foreign-abort-then-fault")
        {
            installHandler (SIGABRT, recoveringHostAbortHandler);

            for (auto signal : SignalHandlers::faultSignals)
                installHandler (signal, previousFaultHandler);
        }

        if (option ("block-crash-folder"))
            juce::File ("~/Kestrix").replaceWithText ("a file where the settings folder belongs");

        juce::ScopedJuceInitialiser_GUI framework;
        installHostXErrorHandler();

        // The copies are the only crash reporting in this process: this binary's own stays unset.
        if (scenario == "two-copies-of-the-module")
        {
            twoCopiesOfTheModule (value ("dsn"), juce::StringArray::fromTokens (value ("tear-down"), ",", {}),
                                  option ("host-double-free"));
            juce::MessageManager::getInstance()->runDispatchLoopUntil (60000);
            report (childReport::stillAlive);
            return 3;
        }

        const auto before = SignalHandlers::current();

        auto* sentry = Sentry::getInstance();
        sentry->initialize (value ("dsn").toRawUTF8(), "marvane", "kestrix", nullptr);

        reportSignalChanges (before);
        report (childReport::exceptionHandler, sentry->exceptionHandler != nullptr ? "yes" : "no");
        report (childReport::assertionLine, juce::String (crashsite::assertionLine));

        {
            struct sigaction abortAction {};
            sigaction (SIGABRT, nullptr, &abortAction);
            report (childReport::abortRestarts, (abortAction.sa_flags & SA_RESTART) != 0 ? "yes" : "no");
        }

        if (scenario == "set-up-only")
        {
            Sentry::deleteInstance();
            return setUpOnlyExitCode;
        }

        if (option ("log-as-folder"))
        {
            // The log file is replaced by a folder of its name: it can be neither read nor written from now on.
            const auto logFile = sentry->fileLogger->getLogFile();
            logFile.deleteFile();
            logFile.createDirectory();
        }

        std::unique_ptr<TeeLogger> teeLogger;
        auto duringUpload = abortAgainDuringUpload (value ("abort-again-during-upload"));

        if (option ("tee-log") || duringUpload != nullptr)
        {
            teeLogger = std::make_unique<TeeLogger> (*sentry->fileLogger);
            teeLogger->onUploadStarting = std::move (duringUpload);
            juce::Logger::setCurrentLogger (teeLogger.get());
        }

        FeedbackDialogDriver driver (abortAgainInDialog (value ("abort-again-in-dialog")),
                                     value ("abort-again-in-dialog") == "another-thread-while-typing");

        report (childReport::setUpDoneAt, juce::String (juce::Time::getMillisecondCounterHiRes(), 1));

        using juce::MessageManager;

        if (scenario == "assert-on-message-thread")      MessageManager::callAsync (crashsite::failInvariant);
        else if (scenario == "assert-on-another-thread") std::thread (crashsite::failInvariant).detach();
        else if (scenario == "uncaught-runtime-error")   MessageManager::callAsync (crashsite::throwRuntimeError);
        else if (scenario == "uncaught-integer")         MessageManager::callAsync (crashsite::throwInteger);
        else if (scenario == "abort")                    MessageManager::callAsync (crashsite::callAbort);
        else if (scenario == "abort-outside-plugin")     kestrixRunOnForeignThread (std::abort);
        else if (scenario == "abort-called-from-outside") kestrixRunOnForeignThread (crashsite::callAbort);
        else if (scenario == "fault-in-plugin")          MessageManager::callAsync (crashsite::writeThroughNullPointer);
        else if (scenario == "foreign-abort-then-fault") foreignAbortThenFault();
        else if (scenario == "double-free-large")        MessageManager::callAsync (crashsite::freeLargeBlockTwice);
        else if (scenario == "abort-while-message-thread-waits") abortWhileTheMessageThreadWaitsForIt();
        else if (scenario == "abort-holding-message-manager-lock") abortHoldingTheMessageManagerLock();
        else if (scenario == "abort-on-alternate-stack") abortOnTheAlternateStack();
        else if (scenario == "abort-sent-by-another-process") abortSentByAnotherProcess();

        MessageManager::getInstance()->runDispatchLoopUntil (60000);

        report (childReport::stillAlive);
        juce::Logger::setCurrentLogger (nullptr);
        return 3;
    }
}
