#pragma once

#include "ProcessTable.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace kestrix::test
{

//==============================================================================
/**
    A program that a test starts, in a process group of its own, with its output in a log file.

    It ends with this object, and with the test process itself if that is killed (a death signal set in the child
    before exec), so that a test that fails or is killed by its runner leaves nothing running.
*/
class SpawnedProcess
{
public:
    SpawnedProcess (std::vector<std::string> commandLine, const std::map<std::string, std::string>& extraEnvironment,
                    const juce::File& logFile)
        : arguments (std::move (commandLine)), log (logFile)
    {
        log.getParentDirectory().createDirectory();

        // Everything the child needs is made before fork: between fork and exec only async-signal-safe calls.
        std::map<std::string, std::string> variables;

        for (auto** v = environ; *v != nullptr; ++v)
        {
            const std::string entry (*v);
            const auto equals = entry.find ('=');

            if (equals != std::string::npos)
                variables[entry.substr (0, equals)] = entry.substr (equals + 1);
        }

        for (const auto& [name, value] : extraEnvironment)
            variables[name] = value;

        std::vector<std::string> environment;
        for (const auto& [name, value] : variables)
            environment.push_back (name + "=" + value);

        std::vector<char*> argv, envp;
        for (auto& a : arguments)   argv.push_back (a.data());
        for (auto& e : environment) envp.push_back (e.data());
        argv.push_back (nullptr);
        envp.push_back (nullptr);

        const auto logPath = log.getFullPathName().toStdString();
        const auto parent = getpid();

        const auto child = fork();

        if (child == 0)
        {
            setpgid (0, 0);
            prctl (PR_SET_PDEATHSIG, SIGKILL);

            if (getppid() != parent)
                _exit (127);

            const auto devNull = open ("/dev/null", O_RDONLY);
            const auto output = open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

            if (devNull < 0 || output < 0)
                _exit (127);

            dup2 (devNull, STDIN_FILENO);
            dup2 (output, STDOUT_FILENO);
            dup2 (output, STDERR_FILENO);

            // Only the three standard descriptors go on into the program.
            for (int fd = 3; fd < 1024; ++fd)
                close (fd);

            execvpe (argv[0], argv.data(), envp.data());
            _exit (127);
        }

        pid = child > 0 ? child : 0;

        // Both sides set the group, so that it exists whichever runs first.
        if (pid > 0)
            setpgid (pid, pid);
    }

    ~SpawnedProcess()   { terminate(); }

    pid_t getPid() const noexcept   { return pid; }
    const juce::File& getLogFile() const noexcept   { return log; }
    const std::string& getName() const noexcept     { return arguments.front(); }

    bool isRunning()
    {
        reap (WNOHANG);
        return pid > 0 && ! ended;
    }

    /** How it ended, in words, once it has ended. */
    juce::String describeEnd() const
    {
        if (! ended)
            return "still running";

        if (WIFEXITED (status))
            return "exited with status " + juce::String (WEXITSTATUS (status));

        if (WIFSIGNALED (status))
            return "was ended by signal " + juce::String (WTERMSIG (status)) + " (" + juce::String (strsignal (WTERMSIG (status))) + ")";

        return "ended (status " + juce::String (status) + ")";
    }

    /** The last lines the program wrote. */
    juce::String logTail (int lines = 25) const
    {
        juce::StringArray all;
        all.addLines (log.loadFileAsString());
        all.removeEmptyStrings();
        all.removeRange (0, juce::jmax (0, all.size() - lines));
        return all.joinIntoString ("\n");
    }

    /** Every process below it now (helpers it started, and theirs). They are remembered, so that they are ended
        with it even when they have left its group and it has already gone. */
    std::set<pid_t> descendants()
    {
        std::set<pid_t> found;

        if (pid > 0 && ! ended)
            for (const auto& p : descendantsOf (pid))
                found.insert (p.pid);

        family.insert (found.begin(), found.end());
        return found;
    }

    /** Sends SIGTERM to the program alone, as a desktop does when it is asked to quit, and answers whether it
        ended within the bound. Whatever it started is left alone. */
    bool askToQuit (int boundMs)
    {
        if (isRunning())
            kill (pid, SIGTERM);

        return waitForEnd (boundMs);
    }

    /** Asks it to end (SIGTERM to its group), kills it and its group after the bound, and reaps it. Answers
        whether it ended by itself within the bound. */
    bool terminate (int boundMs = 5000)
    {
        if (pid <= 0)
            return true;

        descendants();
        bool byItself = true;

        if (! ended)
        {
            kill (-pid, SIGTERM);
            byItself = waitForEnd (boundMs);

            if (! byItself)
            {
                kill (-pid, SIGKILL);
                waitForEnd (5000);
            }
        }

        // Processes of its family that left its group (a web view's helpers) go too.
        kill (-pid, SIGKILL);
        for (auto p : family)
            if (kestrix::test::isRunning (p))
                kill (p, SIGKILL);

        family.clear();
        pid = 0;
        return byItself;
    }

    /** Waits for it to end by itself, at most for the bound. */
    bool waitForEnd (int boundMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;

        while (! ended && juce::Time::getMillisecondCounter() < end)
        {
            reap (WNOHANG);

            if (! ended)
                juce::Thread::sleep (20);
        }

        return ended;
    }

private:
    void reap (int options)
    {
        if (pid <= 0 || ended)
            return;

        int s = 0;
        const auto result = waitpid (pid, &s, options);

        if (result == pid)
        {
            ended = true;
            status = s;
        }
        else if (result < 0 && errno == ECHILD)
        {
            ended = true;
        }
    }

    std::vector<std::string> arguments;
    juce::File log;
    pid_t pid = 0;
    bool ended = false;
    int status = 0;
    std::set<pid_t> family;

    JUCE_DECLARE_NON_COPYABLE (SpawnedProcess)
};

}
