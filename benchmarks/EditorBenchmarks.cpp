#include "support/EditorHost.h"
#include "support/GamePageServer.h"
#include "support/HostedPlugin.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

// Prints how the editor feels in a real host, for the built VST3 and LV2 (run by hand, see the README):
//   - editor opened -> game page first painted: from the host's call that creates the editor until the screen first
//     shows the game page in the editor's web view area (its score line's white digits above the red line across
//     the view, read from the X display's pixels, polled back to back; one poll's time is printed as the
//     resolution);
//   - the longest time the host's message thread was kept while it closed the editor: the deletion call itself,
//     and every delay of a message posted to the message thread every few milliseconds from then until the
//     plug-in's processes have gone (2 s at most);
//   - the CPU time of the web view's helper and its WebKit processes over 10 s with the game on view, and over 10 s
//     with the host's window unmapped (as hosts hide a plug-in's window instead of closing it), side by side.
// Needs an X display, and a build whose game address is the loopback test server (the stand-in page is served).

using namespace kestrix::test;

namespace
{
    /** As a host does: without a window manager X reports errors for atoms that nobody has made, and Xlib's
        default handler would end the process. (Xlib's header cannot sit beside the framework's names.) */
    void installHostXErrorHandler()
    {
        using ErrorHandler = int (*) (void* display, void* event);
        using SetErrorHandler = ErrorHandler (*) (ErrorHandler);

        if (auto* xlib = dlopen ("libX11.so.6", RTLD_LAZY))
            if (auto setHandler = reinterpret_cast<SetErrorHandler> (dlsym (xlib, "XSetErrorHandler")))
                setHandler ([] (void*, void*) { return 0; });
    }

    struct Figures
    {
        std::vector<double> values;

        void add (double v)   { values.push_back (v); }

        juce::String summary() const
        {
            if (values.empty())
                return "no figures";

            auto sorted = values;
            std::sort (sorted.begin(), sorted.end());
            return "median " + juce::String (sorted[sorted.size() / 2], 1) + " ms, min " + juce::String (sorted.front(), 1)
                 + " ms, max " + juce::String (sorted.back(), 1) + " ms over " + juce::String ((int) sorted.size()) + " opening(s)";
        }
    };

    std::set<pid_t> currentDescendants()
    {
        std::set<pid_t> pids;
        for (const auto& p : descendantProcesses())
            pids.insert (p.pid);
        return pids;
    }

    /** The processor time (user and system) that the processes have had, in seconds. */
    double cpuSecondsOf (const std::set<pid_t>& pids)
    {
        const auto ticksPerSecond = (double) sysconf (_SC_CLK_TCK);
        double total = 0.0;

        for (auto pid : pids)
        {
            // After the command's closing parenthesis: utime and stime are the 12th and 13th fields.
            const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");

            if (fields.size() > 12)
                total += (double) (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / ticksPerSecond;
        }

        return total;
    }

    /** The share of one core that the plug-in's processes took over the span, while the message loop runs. */
    double cpuPercentOver (int milliseconds, const std::set<pid_t>& ours)
    {
        const auto pids = currentDescendants();
        std::set<pid_t> plugins;
        for (auto pid : pids)
            if (ours.count (pid) == 0)
                plugins.insert (pid);

        const auto before = cpuSecondsOf (plugins);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        runDispatchLoopUntil ([] { return false; }, milliseconds);
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

        return 100.0 * (cpuSecondsOf (plugins) - before) / seconds;
    }

    /** The editor in a window of its own inside the host's window, as a host embeds it; the host's window is then
        unmapped, which the plug-in's component tree never hears of. */
    void measureHiddenCost (const PluginFormat& format, const std::set<pid_t>& ours)
    {
        constexpr int spanMs = 10000, settleMs = 1000;

        PluginHost host;
        const auto description = host.describe (format);
        juce::String error;
        auto plugin = description != nullptr ? host.load (*description, error) : nullptr;
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin != nullptr ? plugin->createEditorIfNeeded() : nullptr);

        if (editor == nullptr)
        {
            std::printf ("%s: no editor for the CPU figures %s\n", format.name, error.toRawUTF8());
            return;
        }

        juce::Component window;
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
        window.setBounds (screen.getRight() - editor->getWidth() - 20, 0, editor->getWidth(), editor->getHeight());
        window.addToDesktop (0);
        window.setVisible (true);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0, window.getPeer()->getNativeHandle());
        editor->setVisible (true);

        const auto painted = runDispatchLoopUntil ([&]
        {
            const auto b = editor->getScreenBounds();
            return classifyWebViewArea (captureScreen (b.withHeight (b.getHeight() * 9 / 10))) == Shown::gamePage;
        }, 60000);

        if (! painted)
        {
            std::printf ("%s: the game page was not painted within 60 s; no CPU figures\n", format.name);
        }
        else
        {
            runDispatchLoopUntil ([] { return false; }, settleMs);
            const auto visible = cpuPercentOver (spanMs, ours);

            window.setVisible (false);

            // Xlib keeps the unmap in its buffer until the connection's next round trip, which a real host's own X
            // traffic makes at once; this one makes one.
            juce::Desktop::getInstance().getMousePosition();
            runDispatchLoopUntil ([] { return false; }, settleMs);
            const auto hidden = cpuPercentOver (spanMs, ours);

            std::printf ("%s  CPU of the web view's helper and WebKit processes over %d s: game on view %.1f %%,"
                         " host's window unmapped %.1f %% (of one core)\n", format.name, spanMs / 1000, visible, hidden);
        }

        editor->removeFromDesktop();
        editor.reset();
        window.removeFromDesktop();
        runDispatchLoopUntil ([&] { return descendantProcesses (ours).empty(); }, 2000);
    }

    void measure (const PluginFormat& format, int rounds, const std::set<pid_t>& ours)
    {
        PluginHost host;
        const auto description = host.describe (format);
        juce::String error;
        auto plugin = description != nullptr ? host.load (*description, error) : nullptr;

        if (plugin == nullptr)
        {
            std::printf ("%s: the plug-in could not be loaded from %s %s\n", format.name, format.bundle, error.toRawUTF8());
            return;
        }

        plugin->prepareToPlay (PluginHost::sampleRate, PluginHost::blockSize);

        Figures firstPaint, loadingPagePaint, closingBlock, closingBlockOnTheWall;
        double firstOpening = 0.0, pollMs = 0.0;
        juce::Component window;

        for (int round = 0; round <= rounds; ++round)
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());

            if (editor == nullptr)
            {
                std::printf ("%s: no editor\n", format.name);
                return;
            }

            const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
            window.setBounds (screen.getRight() - editor->getWidth() - 20, 0, editor->getWidth(), editor->getHeight());
            window.addToDesktop (0);
            window.setVisible (true);
            window.addAndMakeVisible (*editor);

            const auto area = [&editor]
            {
                const auto b = editor->getScreenBounds();
                return b.withHeight (b.getHeight() * 9 / 10);
            };

            double painted = 0.0, loadingPainted = 0.0;
            runDispatchLoopUntil ([&]
            {
                const auto before = juce::Time::getMillisecondCounterHiRes();
                const auto shown = classifyWebViewArea (captureScreen (area()));
                const auto after = juce::Time::getMillisecondCounterHiRes();
                pollMs = juce::jmax (pollMs, after - before);

                if (shown == Shown::gamePage)
                    painted = after;

                if (shown == Shown::loadingPage && loadingPainted == 0.0)
                    loadingPainted = after;

                return painted > 0.0;
            }, 60000);

            if (painted == 0.0)
                std::printf ("%s: the game page was not painted within 60 s\n", format.name);
            else if (round == 0)
                firstOpening = painted - start;
            else
                firstPaint.add (painted - start);

            if (round > 0 && loadingPainted > 0.0)
                loadingPagePaint.add (loadingPainted - start);

            MessageThreadWatch watch;
            watch.hostCall ("delete the editor", [&]
            {
                window.removeChildComponent (editor.get());
                editor.reset();
            });
            watch.hostCall ("take the host's window off the desktop", [&] { window.removeFromDesktop(); });
            runDispatchLoopUntil ([&] { return descendantProcesses (ours).empty(); }, 2000);

            if (round > 0)
            {
                closingBlock.add (watch.longest().milliseconds);
                closingBlockOnTheWall.add (watch.longest().wallMilliseconds);
            }
        }

        std::printf ("%s  editor opened -> game page first painted: first opening after loading %.1f ms; then %s"
                     " (screen polled, one poll at most %.1f ms)\n",
                     format.name, firstOpening, firstPaint.summary().toRawUTF8(), pollMs);
        std::printf ("%s  (editor opened -> the loading page before it first painted: %s)\n",
                     format.name, loadingPagePaint.summary().toRawUTF8());
        std::printf ("%s  longest message-thread block while closing the editor: %s; on the wall, with the time the"
                     " thread waited for a processor: %s\n",
                     format.name, closingBlock.summary().toRawUTF8(), closingBlockOnTheWall.summary().toRawUTF8());

        plugin->releaseResources();
    }
}

int main (int argc, char** argv)
{
    const auto rounds = argc > 1 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 5;

    juce::ScopedJuceInitialiser_GUI framework;

    installHostXErrorHandler();

    const juce::String origin (KESTRIX_GAME_ORIGIN);

    if (! origin.startsWith ("http://127.0.0.1:"))
    {
        std::printf ("the game address %s is not the loopback test server; configure with"
                     " -DKESTRIX_GAME_ORIGIN=http://127.0.0.1:<port>\n", origin.toRawUTF8());
        return 1;
    }

    GamePageServer server (juce::URL (origin).getPort());

    if (! server.isRunning())
    {
        std::printf ("the game page server did not start on %s\n", origin.toRawUTF8());
        return 1;
    }

    adoptOrphansOfDescendants();
    const auto ours = currentDescendants();

    for (const auto& format : pluginFormats)
    {
        measure (format, rounds, ours);
        measureHiddenCost (format, ours);
    }

    return 0;
}
