#include "CrashChild.h"
#include "ForeignThread.h"
#include "SignalHandlers.h"
#include "TestHelpers.h"

#include <sentry_juce/sentry_juce.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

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

        void previousFaultHandler (int)
        {
            writeRaw ("previous-fault-handler\n");
            _exit (previousFaultHandlerExitCode);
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

        void installPreviousHandlers()
        {
            struct sigaction action {};
            sigemptyset (&action.sa_mask);

            action.sa_handler = previousAbortHandler;
            sigaction (SIGABRT, &action, nullptr);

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
                leaves the dialog open. */
            explicit FeedbackDialogDriver (std::function<void()> abortAgainToUse)
                : abortAgain (std::move (abortAgainToUse))
            {
                startTimer (20);
            }

            ~FeedbackDialogDriver() override   { stopTimer(); }

        private:
            void timerCallback() override
            {
                if (dialog == nullptr)
                    findDialog();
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

                if (abortAgain != nullptr)
                {
                    stopTimer();
                    abortAgain();
                    return;
                }

                if (auto* name = findChild<juce::Label> (*dialog, "name"))
                    name->setText (feedbackName, juce::sendNotification);

                if (auto* email = findChild<juce::Label> (*dialog, "email"))
                    email->setText (feedbackEmail, juce::sendNotification);

                if (auto* comments = findChild<juce::TextEditor> (*dialog, "comments"))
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
                report (childReport::dialogClosed);
                dialog->userTriedToCloseWindow();
            }

            std::function<void()> abortAgain;
            juce::Component::SafePointer<juce::UserFeedbackDialog> dialog;
            bool overlaySeen = false;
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
            if (how == "another-thread")  return [] { std::thread (abortAgain, "another-thread", crashsite::callAbort).detach(); };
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

        if (option ("previous-handlers"))
            installPreviousHandlers();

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

        const auto before = SignalHandlers::current();

        auto* sentry = Sentry::getInstance();
        sentry->initialize (value ("dsn").toRawUTF8(), "marvane", "kestrix", nullptr);

        reportSignalChanges (before);
        report (childReport::exceptionHandler, sentry->exceptionHandler != nullptr ? "yes" : "no");
        report (childReport::assertionLine, juce::String (crashsite::assertionLine));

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

        FeedbackDialogDriver driver (abortAgainInDialog (value ("abort-again-in-dialog")));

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

        MessageManager::getInstance()->runDispatchLoopUntil (60000);

        report (childReport::stillAlive);
        juce::Logger::setCurrentLogger (nullptr);
        return 3;
    }
}
