#pragma once

#include "StartProgram.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KESTRIX_SOURCE_DIR
 #error "KESTRIX_SOURCE_DIR must be the source tree's path as a string literal (a compile definition of the test build)"
#endif


namespace kestrix::test
{

//==============================================================================
/**
    The stand-in game page's server (game_page/serve.py) on a loopback port, as a child process that lives as long
    as this object, or until stop().

    The editor's game address names a fixed port (a build setting), so the server takes that one. A test can pause
    the server (the connection is accepted by the system, but nothing answers, so the page stays loading) and
    resume it, or stop it to take the game page off the network.
*/
class GamePageServer
{
public:
    explicit GamePageServer (int portToUse) : port (portToUse)   { start(); }
    ~GamePageServer()                                           { stop(); }

    bool isRunning() const noexcept     { return pid > 0; }
    int getPort() const noexcept        { return port; }

    /** Starts it again after stop(); answers whether it listens. */
    bool start()
    {
        if (pid > 0)
            return true;

        int output[2];
        if (pipe (output) != 0)
            return false;

        const auto script = juce::File (KESTRIX_SOURCE_DIR).getChildFile ("game_page/serve.py").getFullPathName().toStdString();
        ProgramSetUp setUp;
        setUp.descriptors = { { output[1], STDOUT_FILENO } };
        setUp.searchPath = true;
        const auto child = startProgram ({ "python3", script, std::to_string (port) }, setUp);
        close (output[1]);

        if (child == 0)
        {
            close (output[0]);
            return false;
        }

        pid = child;
        const auto announced = readLine (output[0], 20000).startsWith ("LISTENING ");
        close (output[0]);

        if (! announced)
            stop();

        return announced;
    }

    /** Ends the server; the port refuses connections afterwards. */
    void stop()
    {
        if (pid <= 0)
            return;

        kill (pid, SIGCONT);
        kill (pid, SIGTERM);

        // The server leaves at once on SIGTERM; one that does not within the bound is killed.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) stopBoundMs;

        while (waitpid (pid, nullptr, WNOHANG) == 0)
        {
            if (juce::Time::getMillisecondCounter() > end)
            {
                kill (pid, SIGKILL);
                while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR) {}
                break;
            }

            juce::Thread::sleep (5);
        }

        pid = 0;
    }

    void pause()    { if (pid > 0) kill (pid, SIGSTOP); }
    void resume()   { if (pid > 0) kill (pid, SIGCONT); }

private:
    static juce::String readLine (int fd, int timeoutMs)
    {
        std::string line;
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (juce::Time::getMillisecondCounter() < end)
        {
            pollfd p { fd, POLLIN, 0 };

            if (poll (&p, 1, 100) <= 0)
                continue;

            char c = 0;
            if (read (fd, &c, 1) != 1)
                break;

            if (c == '\n')
                break;

            line += c;
        }

        return juce::String (line);
    }

    static constexpr int stopBoundMs = 5000;

    int port;
    pid_t pid = 0;

    JUCE_DECLARE_NON_COPYABLE (GamePageServer)
};

}
