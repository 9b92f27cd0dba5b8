#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

// What /proc shows of the processes on this machine, for every test that looks at processes: one reader of
// /proc/<pid>/stat. Plain C++, so that tests without the framework use it too.
namespace kestrix::test
{
    struct ProcessInfo
    {
        pid_t pid = 0, parent = 0, group = 0, session = 0;
        char state = '?';       // 'Z' for a process that has ended and was not reaped
        std::string name;       // the kernel's short name (comm)
        std::string exe;        // empty once it has ended, or when it cannot be read
        long cpuTicks = 0;      // user and system time so far, in clock ticks

        bool isZombie() const noexcept  { return state == 'Z'; }

        std::string describe() const
        {
            return std::to_string (pid) + " " + name + " [" + state + "] parent " + std::to_string (parent)
                 + (exe.empty() ? std::string() : " exe " + exe);
        }
    };

    /** A text that lists processes, for failure messages. */
    inline std::string describe (const std::vector<ProcessInfo>& processes)
    {
        std::string text;

        for (const auto& p : processes)
            text += "\n    " + p.describe();

        return text.empty() ? "none" : text;
    }

    inline std::string readLink (const std::string& path)
    {
        char buffer[4096];
        const auto length = ::readlink (path.c_str(), buffer, sizeof (buffer) - 1);
        return length > 0 ? std::string (buffer, (size_t) length) : std::string();
    }

    /** The process as /proc shows it now; empty once it is gone (reaped). */
    inline std::optional<ProcessInfo> readProcess (pid_t pid)
    {
        std::ifstream statFile ("/proc/" + std::to_string (pid) + "/stat");
        std::string stat;

        if (! std::getline (statFile, stat))
            return std::nullopt;

        // "pid (name) state parent group session ...": the name may hold spaces and parentheses, so it ends at the
        // last ')'.
        const auto open = stat.find ('('), close = stat.rfind (')');

        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            return std::nullopt;

        ProcessInfo info;
        info.pid = pid;
        info.name = stat.substr (open + 1, close - open - 1);

        std::istringstream rest (stat.substr (close + 2));
        rest >> info.state >> info.parent >> info.group >> info.session;

        // Fields 7 to 13 lie between the session and the user time (field 14) and the system time (field 15).
        std::string skipped;
        for (int field = 7; field <= 13; ++field)
            rest >> skipped;

        long userTicks = 0, systemTicks = 0;
        if (rest >> userTicks >> systemTicks)
            info.cpuTicks = userTicks + systemTicks;

        info.exe = readLink ("/proc/" + std::to_string (pid) + "/exe");
        return info;
    }

    /** Whether the process still runs: a zombie has ended and only waits for its parent to read its status. */
    inline bool isRunning (pid_t pid)
    {
        const auto info = readProcess (pid);
        return info.has_value() && ! info->isZombie() && info->state != 'X';
    }

    /** Its command line, arguments separated by spaces. */
    inline std::string commandLineOf (pid_t pid)
    {
        std::ifstream file ("/proc/" + std::to_string (pid) + "/cmdline");
        std::string text, argument;

        while (std::getline (file, argument, '\0'))
            text += (text.empty() ? "" : " ") + argument;

        return text;
    }

    inline std::vector<ProcessInfo> allProcesses()
    {
        std::vector<ProcessInfo> processes;

        if (auto* proc = ::opendir ("/proc"))
        {
            while (auto* entry = ::readdir (proc))
            {
                char* end = nullptr;
                const auto pid = (pid_t) std::strtol (entry->d_name, &end, 10);

                if (pid > 0 && end != nullptr && *end == 0)
                    if (auto info = readProcess (pid))
                        processes.push_back (*info);
            }

            ::closedir (proc);
        }

        return processes;
    }

    /** Every process below the given one (children, their children, ...), not the process itself, nor the ones
        excluded and theirs. */
    inline std::vector<ProcessInfo> descendantsOf (pid_t ancestor, const std::set<pid_t>& excluded = {})
    {
        const auto processes = allProcesses();
        std::vector<ProcessInfo> found;
        std::vector<pid_t> parents { ancestor };

        // Breadth first: each round takes the children of the processes found in the round before.
        while (! parents.empty())
        {
            std::vector<pid_t> next;

            for (const auto& p : processes)
            {
                if (std::find (parents.begin(), parents.end(), p.parent) == parents.end() || excluded.count (p.pid) != 0)
                    continue;

                found.push_back (p);
                next.push_back (p.pid);
            }

            parents = std::move (next);
        }

        return found;
    }
}
