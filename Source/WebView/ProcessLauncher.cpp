/*
 * Starts helper programs from inside the host process with posix_spawn and keeps a pidfd for each
 * one. ProcessSpawner gathers file actions, attributes and flags; each preparing step records only
 * its first failure, and start then reports that failure instead of spawning. start spawns, opens
 * a pidfd and checks that it still names a child of ours; a child it cannot follow is killed and
 * polled for briefly. launchDetached runs a command with its standard streams on /dev/null, the
 * host's other descriptors closed and a session of its own, then hands the pidfd to the process
 * reaper, which logs any unclean end.
 */
#include "ProcessLauncher.h"

#include "ProcessReaper.h"

#include <JuceHeader.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
// glibc 2.36 declares these without C linkage.
extern "C"
{
 #include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

// The host's own environment, handed on when start is given no environment.
extern char** environ;

namespace kestrix::webview
{
    namespace
    {
        /** What a child we gave up on may take to die after SIGKILL before the reaper takes it over. */
        constexpr int killBoundMs = 1000;

        /** A child that cannot be followed by pidfd is killed at once, while its id is still surely its own (we
            have not reaped it), and reaped within a bound. */
        void killUnfollowable (pid_t child)
        {
            ::kill (child, SIGKILL);

            // Polls every 5 ms, so at most 1000 / 5 = 200 tries, about a second in all.
            for (int waited = 0; waited < killBoundMs; waited += 5)
            {
                const auto result = ::waitpid (child, nullptr, WNOHANG);

                // Zero means the child still runs and EINTR means the wait was interrupted; any
                // other result (the child reaped, or no such child left) ends the wait.
                if (result != 0 && ! (result < 0 && errno == EINTR))
                    return;

                ::usleep (5000);
            }
        }
    }

    //==============================================================================
    ProcessSpawner::ProcessSpawner()
    {
        check (posix_spawn_file_actions_init (&actions), "file actions");
        check (posix_spawnattr_init (&attributes), "attributes");

        // The child starts with no blocked signals and every signal at its default action, rather
        // than the host's mask and dispositions.
        sigset_t noSignals, allSignals;
        sigemptyset (&noSignals);
        sigfillset (&allSignals);
        check (posix_spawnattr_setsigmask (&attributes, &noSignals), "signal mask");
        check (posix_spawnattr_setsigdefault (&attributes, &allSignals), "signal defaults");
        flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }

    ProcessSpawner::~ProcessSpawner()
    {
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    void ProcessSpawner::check (int result, const char* step)
    {
        // Later steps still run, but only the first error is kept for the message.
        if (result != 0 && firstFailure.empty())
            firstFailure = std::string (step) + ": " + std::strerror (result);
    }

    void ProcessSpawner::giveDescriptor (int ours, int inChild)
    {
        check (posix_spawn_file_actions_adddup2 (&actions, ours, inChild), "descriptor");
    }

    void ProcessSpawner::giveNullDevice (int inChild, int openFlags)
    {
        check (posix_spawn_file_actions_addopen (&actions, inChild, "/dev/null", openFlags, 0), "/dev/null");
    }

    void ProcessSpawner::closeEveryDescriptorFrom (int lowest)
    {
        check (posix_spawn_file_actions_addclosefrom_np (&actions, lowest), "closing the host's descriptors");
    }

    void ProcessSpawner::startNewSession()
    {
        flags |= POSIX_SPAWN_SETSID;
    }

    void ProcessSpawner::startNewProcessGroup()
    {
        check (posix_spawnattr_setpgroup (&attributes, 0), "process group");
        flags |= POSIX_SPAWN_SETPGROUP;
    }

    std::optional<StartedProcess> ProcessSpawner::start (const std::string& program, bool searchPath,
                                                         const std::vector<std::string>& arguments,
                                                         const std::vector<std::string>* environment,
                                                         std::string& error)
    {
        // Flags are applied only here, so startNewSession and startNewProcessGroup may be called
        // in any order before start.
        check (posix_spawnattr_setflags (&attributes, flags), "flags");

        if (! firstFailure.empty())
        {
            error = "could not prepare " + program + " (" + firstFailure + ")";
            return std::nullopt;
        }

        // The pointers point into the caller's strings, which must outlive the spawn; posix_spawn
        // takes char* but does not write through them, and both arrays end with a null pointer.
        std::vector<char*> argumentPointers, environmentPointers;

        for (auto& argument : arguments)
            argumentPointers.push_back (const_cast<char*> (argument.c_str()));

        argumentPointers.push_back (nullptr);

        if (environment != nullptr)
        {
            for (auto& variable : *environment)
                environmentPointers.push_back (const_cast<char*> (variable.c_str()));

            environmentPointers.push_back (nullptr);
        }

        auto** const childEnvironment = environment != nullptr ? environmentPointers.data() : environ;

        pid_t child = 0;
        // posix_spawnp looks a program name without a slash up on PATH.
        const auto result = searchPath
            ? posix_spawnp (&child, program.c_str(), &actions, &attributes, argumentPointers.data(), childEnvironment)
            : posix_spawn (&child, program.c_str(), &actions, &attributes, argumentPointers.data(), childEnvironment);

        if (result != 0)
        {
            // posix_spawn returns its error number rather than setting errno.
            error = "could not start " + program + ": " + std::strerror (result);
            return std::nullopt;
        }

        const auto pidfd = ::pidfd_open (child, 0);

        if (pidfd < 0)
        {
            // pidfd_open, unlike posix_spawn, reports through errno.
            error = "could not follow " + program + " (pidfd_open: " + std::strerror (errno) + ")";
            killUnfollowable (child);
            return std::nullopt;
        }

        // A host that reaps every child may have reaped this one already, and its id gone to another process
        // before the pidfd was opened: then the pidfd is not for a child of ours, which waitid says without
        // reaping anything.
        if (! isChildOfOurs (pidfd))
        {
            ::close (pidfd);
            error = program + " ended and was reaped by someone else before it could be followed";
            return std::nullopt;
        }

        return StartedProcess { child, pidfd };
    }

    //==============================================================================
    bool launchDetached (const std::vector<std::string>& commandLine)
    {
        jassert (! commandLine.empty());

        ProcessSpawner spawner;
        spawner.giveNullDevice (STDIN_FILENO, O_RDONLY);
        spawner.giveNullDevice (STDOUT_FILENO, O_WRONLY);
        spawner.giveNullDevice (STDERR_FILENO, O_WRONLY);
        // Descriptors 3 and up are closed in the child, so it holds none of the host's files,
        // sockets or pipes.
        spawner.closeEveryDescriptorFrom (STDERR_FILENO + 1);
        // A session of its own detaches the child from the host's terminal and process group.
        spawner.startNewSession();

        std::string error;
        // The first word is both the program searched on PATH and the child's argv[0].
        const auto started = spawner.start (commandLine.front(), true, commandLine, nullptr, error);

        if (! started)
        {
            juce::Logger::writeToLog ("WARNING: " + juce::String (error));
            return false;
        }

        const auto name = juce::String (commandLine.front());

        // The name is captured by copy because the callback runs when the process ends, after this
        // function has returned.
        ProcessReaper::getInstance()->follow (started->pidfd, started->processId, -1, [name] (const ProcessEnding& ending)
        {
            if (! ending.isClean())
                logFromAnyThread ("WARNING: " + name + " " + juce::String (ending.describe()));
        });

        return true;
    }
}
