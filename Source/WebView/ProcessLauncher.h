#pragma once

#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace kestrix::webview
{
    /** A child we started, known by its pidfd (see ProcessReaper for why never by its id alone). */
    struct StartedProcess
    {
        pid_t processId = 0;
        int pidfd = -1;
    };

    /**
        How our code starts a program inside the host: with exec (posix_spawn), never a fork of the host that runs
        on without one. What the child gets is built up step by step and every step is checked; the first that
        fails is what start() reports, and nothing is started then.

        The child starts with no signal blocked or ignored, whatever the calling thread has set, and with only the
        descriptors it is given: every other descriptor of the host is closed in the child (close-on-exec is not
        enough: the host's own descriptors are not ours to mark).
    */
    class ProcessSpawner
    {
    public:
        ProcessSpawner();
        ~ProcessSpawner();

        /** The child finds our descriptor `ours` as `inChild`. */
        void giveDescriptor (int ours, int inChild);

        /** The child finds /dev/null as `inChild`, opened with these flags. */
        void giveNullDevice (int inChild, int openFlags);

        /** Every descriptor from `lowest` up is closed in the child; the ones below are what it was given. */
        void closeEveryDescriptorFrom (int lowest);

        /** The child leads a session of its own: no terminal or session of the host's reaches it. */
        void startNewSession();

        /** The child leads a process group of its own. */
        void startNewProcessGroup();

        /** Starts the program (a path, or a name looked for on PATH) with these arguments (the first is the
            program's name as it sees it) and environment (the host's when null). The child is not followed yet:
            give it to the ProcessReaper. Empty on failure, with the reason in error. */
        std::optional<StartedProcess> start (const std::string& program, bool searchPath,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>* environment,
                                             std::string& error);

    private:
        void check (int result, const char* step);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        short flags = 0;
        std::string firstFailure;

        ProcessSpawner (const ProcessSpawner&) = delete;
        ProcessSpawner& operator= (const ProcessSpawner&) = delete;
    };

    //==============================================================================
    /** Starts a program that belongs to the user's desktop rather than to the host (the system browser): a session
        of its own, standard descriptors on /dev/null, none of the host's. It is reaped by the ProcessReaper, and a
        failing end is logged. Returns at once; false (with the reason logged) when it could not be started. Call it
        on the message thread. */
    bool launchDetached (const std::vector<std::string>& commandLine);
}
