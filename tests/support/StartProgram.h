#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace kestrix::test
{
    /** What a program that a test starts gets besides its arguments. */
    struct ProgramSetUp
    {
        /** { ours, its number in the child }. Of the rest, the child keeps only the test's standard descriptors
            that these do not replace: every descriptor above the highest one given is closed. */
        std::vector<std::pair<int, int>> descriptors;

        /** Look the program up on PATH, as a shell would. */
        bool searchPath = false;

        char* const* environment = environ;
    };

    /**
        How tests start a program whose descriptors they choose: with exec (posix_spawn), never a fork of the test
        that runs on. Its process id, or 0 when it could not be started; the test reaps it.

        Two other ways remain, for what this one cannot do: SpawnedProcess forks so that its program dies with the
        test (a parent-death signal), and the framework's ChildProcess for a program whose output is read whole.
    */
    inline pid_t startProgram (const std::vector<std::string>& arguments, const ProgramSetUp& setUp = {})
    {
        if (arguments.empty())
            return 0;

        posix_spawn_file_actions_t actions;

        if (posix_spawn_file_actions_init (&actions) != 0)
            return 0;

        auto prepared = true;
        int highest = STDERR_FILENO;

        for (const auto& [ours, inChild] : setUp.descriptors)
        {
            prepared = prepared && posix_spawn_file_actions_adddup2 (&actions, ours, inChild) == 0;
            highest = std::max (highest, inChild);
        }

        prepared = prepared && posix_spawn_file_actions_addclosefrom_np (&actions, highest + 1) == 0;

        std::vector<char*> argumentPointers;
        for (const auto& argument : arguments)
            argumentPointers.push_back (const_cast<char*> (argument.c_str()));
        argumentPointers.push_back (nullptr);

        pid_t child = 0;
        const auto spawn = setUp.searchPath ? posix_spawnp : posix_spawn;
        const auto started = prepared
                          && spawn (&child, arguments.front().c_str(), &actions, nullptr, argumentPointers.data(), setUp.environment) == 0;

        posix_spawn_file_actions_destroy (&actions);
        return started ? child : 0;
    }
}
