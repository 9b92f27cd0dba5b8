#include "support/EditorHost.h"
#include "support/GamePageServer.h"
#include "support/HostedPlugin.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

// Prints how the editor feels in a real host, for the built VST3 and LV2 side by side (run by hand, see the README).
// Each format's plug-in is loaded afresh for each part, and unloaded after it:
//   - first opening (the first editor of the freshly loaded plug-in, no helper kept from an earlier editor): editor
//     opened -> loading page first painted, and -> game page first painted, seen on the screen (the editor's web
//     view area read from the X display's pixels and told apart by the pages' looks, polled back to back; one
//     poll's time is printed as the resolution);
//   - reopening: the editor closed and opened again well within the kept helper's grace period (after the close's
//     message-thread watch, and in the first and last rounds the memory reading), so that the helper kept from the
//     closed one is taken: editor opened -> game page painted (median over the rounds), its ratio to the first
//     opening, and how many reopenings did take the kept helper (the same process ran on);
//   - memory: the proportional set size (PSS, which shares each shared page out among the processes that map it)
//     of the web view's helper and its WebKit processes, summed, with the game on view (after the first opening,
//     and after the last reopening) and for the helper kept after a close;
//   - the longest time the host's message thread was kept while it closed the editor: the deletion call, taking
//     the host's window off the desktop, and every delay of a message posted to the message thread every few
//     milliseconds for a while after;
//   - what becomes of the kept helper when the plug-in is unloaded (the framework inside the plug-in shuts down
//     with its last instance, which should end the helper);
//   - a soak: open/close cycles, each taking the kept helper; the host's memory, descriptors and threads early and
//     at the end, and the most helpers seen alive at once after a close;
//   - the CPU time of the helper and its WebKit processes over 10 s with the game on view, and over 10 s with the
//     host's window unmapped (as hosts hide a plug-in's window instead of closing it).
// Goals are printed beside the figures; nothing is asserted. Needs an X display, and a build whose game address is
// the loopback test server (the stand-in page is served).

using namespace kestrix::test;

namespace
{
    constexpr const char* helperName = "kestrix-webview";

    // Bounds of the waits, and the spans measured.
    constexpr int pagePaintedWithinMs = 60000;           // a first opening on a loaded machine
    constexpr int soakPagePaintedWithinMs = 10000;       // one soak cycle
    constexpr int closingWatchMs = 300;                  // the message thread watched after a close
    constexpr int memorySettleMs = 1500;                 // before a PSS reading, for the processes to settle
    constexpr int helperGoneAfterUnloadWithinMs = 5000;  // the kept helper's end once the plug-in is unloaded
    constexpr int soakCycles = 200;
    constexpr int soakHostSampleCycle = 10;
    constexpr double soakTimeLimitSeconds = 360.0;       // the soak stops early beyond this, and says so
    constexpr int afterCloseCountMs = 100;               // helpers counted over this span after each close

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

    double now()   { return juce::Time::getMillisecondCounterHiRes(); }

    /** Milliseconds and the like: a tenth of a millisecond says nothing about a screen polled every few dozen. */
    juce::String whole (double value)
    {
        return juce::String (juce::roundToInt (value));
    }

    struct Figures
    {
        std::vector<double> values;

        void add (double v)   { values.push_back (v); }

        std::optional<double> median() const
        {
            if (values.empty())
                return std::nullopt;

            auto sorted = values;
            std::sort (sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }

        juce::String summary() const
        {
            if (values.empty())
                return "-";

            const auto [low, high] = std::minmax_element (values.begin(), values.end());
            return whole (*median()) + " (" + whole (*low) + ".." + whole (*high) + ")";
        }
    };

    juce::String milliseconds (std::optional<double> ms)
    {
        return ms ? whole (*ms) : juce::String ("-");
    }

    //==============================================================================
    std::set<pid_t> currentDescendants()
    {
        std::set<pid_t> pids;
        for (const auto& p : descendantProcesses())
            pids.insert (p.pid);
        return pids;
    }

    /** The running web view helpers (not the ones that ended unreaped). The plug-in starts them from this
        process; a child that a helper has forked for a WebKit process carries the helper's name until it runs
        its program, and is no helper. */
    std::vector<ProcessInfo> runningHelpers (const std::set<pid_t>& ours)
    {
        std::vector<ProcessInfo> helpers;

        for (const auto& p : descendantProcesses (ours))
            if (p.name == helperName && ! p.isZombie() && p.parent == getpid())
                helpers.push_back (p);

        return helpers;
    }

    /** The running helpers and their running processes (WebKit's web and network processes). */
    std::vector<ProcessInfo> helperFamilies (const std::set<pid_t>& ours)
    {
        auto family = runningHelpers (ours);
        const auto helpers = family;

        for (const auto& helper : helpers)
            for (const auto& p : descendantsOf (helper.pid))
                if (! p.isZombie())
                    family.push_back (p);

        return family;
    }

    /** The ended children that this process adopted (it adopts its descendants' orphans): the plug-in reaps its
        own helpers itself. */
    void reapOrphans (const std::set<pid_t>& ours)
    {
        reapAdoptedOrphans (helperName, ours);
    }

    /** A "Name:  value kB" line's value from a /proc file, or -1. */
    long long procField (const std::string& path, const std::string& name)
    {
        std::ifstream file (path);
        std::string line;

        while (std::getline (file, line))
            if (line.rfind (name + ":", 0) == 0)
                return std::atoll (line.c_str() + name.size() + 1);

        return -1;
    }

    struct Memory
    {
        double megabytes = -1.0;
        juce::String processes;
    };

    Memory pssOf (const std::vector<ProcessInfo>& processes)
    {
        Memory memory;
        long long kilobytes = 0;
        juce::StringArray names;

        for (const auto& p : processes)
        {
            const auto pss = procField ("/proc/" + std::to_string (p.pid) + "/smaps_rollup", "Pss");

            if (pss >= 0)
            {
                kilobytes += pss;
                names.add (juce::String (p.name));
            }
        }

        if (! names.isEmpty())
            memory.megabytes = (double) kilobytes / 1024.0;

        memory.processes = juce::String (names.size()) + " processes";
        return memory;
    }

    juce::String describeMemory (const Memory& memory)
    {
        return memory.megabytes < 0.0 ? juce::String ("-") : juce::String (memory.megabytes, 1) + " MB";
    }

    /** What a host's process has: its resident memory, open descriptors and threads. */
    struct HostState
    {
        long long rssKilobytes = -1, threads = -1;
        int descriptors = -1;

        static HostState read()
        {
            HostState state;
            state.rssKilobytes = procField ("/proc/self/status", "VmRSS");
            state.threads = procField ("/proc/self/status", "Threads");
            state.descriptors = (int) openDescriptors().size();
            return state;
        }

        juce::String describe() const
        {
            if (rssKilobytes < 0)
                return "-";

            return juce::String ((double) rssKilobytes / 1024.0, 1) + " MB, " + juce::String (descriptors) + " fds, "
                 + juce::String (threads) + " thr";
        }
    };

    //==============================================================================
    /** The processor time (user and system) that the processes have had, in seconds. */
    double cpuSecondsOf (const std::set<pid_t>& pids)
    {
        const auto ticksPerSecond = (double) sysconf (_SC_CLK_TCK);
        double total = 0.0;

        for (auto pid : pids)
            if (const auto info = readProcess (pid))
                total += (double) info->cpuTicks / ticksPerSecond;

        return total;
    }

    /** The share of one core that the plug-in's processes took over the span, while the message loop runs. */
    double cpuPercentOver (int spanMs, const std::set<pid_t>& ours)
    {
        std::set<pid_t> plugins;
        for (const auto& p : descendantProcesses (ours))
            plugins.insert (p.pid);

        const auto before = cpuSecondsOf (plugins);
        const auto start = now();
        runDispatchLoopUntil ([] { return false; }, spanMs);
        const auto seconds = (now() - start) / 1000.0;

        return 100.0 * (cpuSecondsOf (plugins) - before) / seconds;
    }

    //==============================================================================
    /** The plug-in loaded in a host, with its editor in a window of the host's at the right edge of the screen. */
    class HostedEditor
    {
    public:
        explicit HostedEditor (const PluginFormat& formatToUse) : format (formatToUse) {}

        ~HostedEditor()
        {
            if (editor != nullptr)
                close();
        }

        bool load (juce::String& error)
        {
            const auto description = host.describe (format);
            plugin = description != nullptr ? host.load (*description, error) : nullptr;

            if (plugin == nullptr)
                return false;

            plugin->prepareToPlay (PluginHost::sampleRate, PluginHost::blockSize);
            return true;
        }

        /** As a host opens it; the time it was asked for is openedAt. */
        bool open()
        {
            openedAt = now();
            editor.reset (plugin->createEditorIfNeeded());

            if (editor == nullptr)
                return false;

            const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
            window.setBounds (screen.getRight() - editor->getWidth() - 20, 0, editor->getWidth(), editor->getHeight());
            window.addToDesktop (0);
            window.setVisible (true);
            window.addAndMakeVisible (*editor);
            return true;
        }

        void close (MessageThreadWatch* watch = nullptr)
        {
            const auto deleteEditor = [this]
            {
                window.removeChildComponent (editor.get());
                editor.reset();
            };

            const auto takeWindowAway = [this] { window.removeFromDesktop(); };

            if (watch != nullptr)
            {
                watch->hostCall ("delete the editor", deleteEditor);
                watch->hostCall ("take the host's window off the desktop", takeWindowAway);
            }
            else
            {
                deleteEditor();
                takeWindowAway();
            }
        }

        /** Deletes the plug-in; the time it took is returned. */
        double unload()
        {
            const auto start = now();
            plugin->releaseResources();
            plugin.reset();
            return now() - start;
        }

        struct Painted
        {
            std::optional<double> loadingPage, gamePage;   // after the editor was asked for
        };

        /** Polls the screen until the game page shows in the web view area (or, when asked, until either page
            shows), or the time is up. */
        Painted waitUntilPainted (int timeoutMs, bool loadingPageIsEnough = false)
        {
            Painted painted;

            runDispatchLoopUntil ([&]
            {
                const auto bounds = editor->getScreenBounds();
                const auto before = now();
                const auto shown = classifyWebViewArea (captureScreen (bounds.withHeight (bounds.getHeight() * 9 / 10)));
                const auto after = now();
                longestPollMs = juce::jmax (longestPollMs, after - before);

                if (shown == Shown::gamePage)
                    painted.gamePage = after - openedAt;

                if (shown == Shown::loadingPage && ! painted.loadingPage)
                    painted.loadingPage = after - openedAt;

                return painted.gamePage || (loadingPageIsEnough && painted.loadingPage);
            }, timeoutMs);

            return painted;
        }

        const PluginFormat format;
        PluginHost host;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        juce::Component window;
        double openedAt = 0.0, longestPollMs = 0.0;
    };

    //==============================================================================
    struct FormatFigures
    {
        juce::String problems;

        // First opening and reopenings.
        std::optional<double> firstLoadingPage, firstGamePage;
        Figures reopenLoadingPage, reopenGamePage, closingBlock, closingBlockOnTheWall;
        int reopenings = 0, reopeningsTakingTheKeptHelper = 0;
        double longestPollMs = 0.0;

        // Memory.
        Memory onViewFirst, onViewLast, keptFirst, keptLast;

        // What the plug-in's unloading did to the kept helper, once per load.
        juce::StringArray unloading;

        // Soak.
        int soakCyclesDone = 0, soakGamePagesMissed = 0, mostHelpersAfterClose = 0, mostFamilyAfterClose = 0;
        double soakSeconds = 0.0;
        Figures soakGamePage;
        HostState hostEarly, hostAtEnd;

        // Hidden page.
        std::optional<double> cpuOnView, cpuHidden;

        void problem (const juce::String& what)
        {
            problems << (problems.isEmpty() ? "" : "; ") << what;
        }
    };

    /** Unloads the plug-in and watches what becomes of the helper kept for its next editor. */
    void unloadAndWatchTheKeptHelper (HostedEditor& hosted, FormatFigures& figures, const std::set<pid_t>& ours)
    {
        reapOrphans (ours);
        const auto before = helperFamilies (ours);
        const auto helpersBefore = runningHelpers (ours).size();
        const auto unloadMs = hosted.unload();
        const auto start = now();

        const auto gone = runDispatchLoopUntil ([&]
        {
            reapOrphans (ours);
            return helperFamilies (ours).empty();
        }, helperGoneAfterUnloadWithinMs);

        juce::String outcome;
        outcome << "unload took " << whole (unloadMs) << " ms; " << (int) helpersBefore << " helper(s) with "
                << (int) (before.size() - helpersBefore) << " WebKit process(es) before; ";

        if (before.empty())
            outcome << "none to end";
        else if (gone)
            outcome << "all gone " << whole (now() - start) << " ms after the unload";
        else
            outcome << "still running " << helperGoneAfterUnloadWithinMs << " ms after the unload:"
                    << juce::String (describe (helperFamilies (ours)));

        figures.unloading.add (outcome);
    }

    void closingBlock (FormatFigures& figures, const MessageThreadWatch& watch)
    {
        figures.closingBlock.add (watch.longest().milliseconds);
        figures.closingBlockOnTheWall.add (watch.longest().wallMilliseconds);
    }

    void measureOpenings (const PluginFormat& format, int rounds, FormatFigures& figures, const std::set<pid_t>& ours)
    {
        if (! runningHelpers (ours).empty())
            figures.problem ("a helper ran before the first opening: " + juce::String (describe (runningHelpers (ours))));

        HostedEditor hosted (format);
        juce::String error;

        if (! hosted.load (error))
        {
            figures.problem ("the plug-in could not be loaded from " + juce::String (format.bundle) + " " + error);
            return;
        }

        for (int round = 0; round <= rounds; ++round)
        {
            const auto keptBefore = runningHelpers (ours);

            if (! hosted.open())
            {
                figures.problem ("no editor");
                return;
            }

            const auto painted = hosted.waitUntilPainted (pagePaintedWithinMs);

            if (round == 0)
            {
                figures.firstLoadingPage = painted.loadingPage;
                figures.firstGamePage = painted.gamePage;
            }
            else
            {
                ++figures.reopenings;

                // The helper running now is the one that was kept.
                const auto helpersNow = runningHelpers (ours);
                if (keptBefore.size() == 1 && helpersNow.size() == 1 && helpersNow.front().pid == keptBefore.front().pid)
                    ++figures.reopeningsTakingTheKeptHelper;

                if (painted.loadingPage)
                    figures.reopenLoadingPage.add (*painted.loadingPage);

                if (painted.gamePage)
                    figures.reopenGamePage.add (*painted.gamePage);
            }

            if (! painted.gamePage)
                figures.problem ("round " + juce::String (round) + ": the game page was not painted within "
                                 + juce::String (pagePaintedWithinMs / 1000) + " s");

            const auto firstOrLast = round == 0 || round == rounds;

            if (firstOrLast)
            {
                runDispatchLoopUntil ([] { return false; }, memorySettleMs);
                (round == 0 ? figures.onViewFirst : figures.onViewLast) = pssOf (helperFamilies (ours));
            }

            MessageThreadWatch watch;
            hosted.close (&watch);
            runDispatchLoopUntil ([] { return false; }, closingWatchMs);

            closingBlock (figures, watch);

            if (firstOrLast)
            {
                runDispatchLoopUntil ([] { return false; }, memorySettleMs - closingWatchMs);
                reapOrphans (ours);
                (round == 0 ? figures.keptFirst : figures.keptLast) = pssOf (helperFamilies (ours));
            }
        }

        figures.longestPollMs = hosted.longestPollMs;
        unloadAndWatchTheKeptHelper (hosted, figures, ours);
    }

    /** Open, wait for the game page, close, count the helpers: again and again on one loaded plug-in. */
    void soak (const PluginFormat& format, FormatFigures& figures, const std::set<pid_t>& ours)
    {
        HostedEditor hosted (format);
        juce::String error;

        if (! hosted.load (error))
        {
            figures.problem ("soak: the plug-in could not be loaded " + error);
            return;
        }

        const auto start = now();

        for (int cycle = 1; cycle <= soakCycles; ++cycle)
        {
            if (! hosted.open())
            {
                figures.problem ("soak: no editor");
                break;
            }

            const auto painted = hosted.waitUntilPainted (soakPagePaintedWithinMs);

            if (painted.gamePage)
                figures.soakGamePage.add (*painted.gamePage);
            else
                ++figures.soakGamePagesMissed;

            hosted.close();

            runDispatchLoopUntil ([&]
            {
                reapOrphans (ours);
                const auto family = helperFamilies (ours);
                const auto helpers = (int) runningHelpers (ours).size();
                figures.mostHelpersAfterClose = juce::jmax (figures.mostHelpersAfterClose, helpers);
                figures.mostFamilyAfterClose = juce::jmax (figures.mostFamilyAfterClose, (int) family.size());
                return false;
            }, afterCloseCountMs);

            figures.soakCyclesDone = cycle;

            if (cycle == soakHostSampleCycle)
                figures.hostEarly = HostState::read();

            if ((now() - start) / 1000.0 > soakTimeLimitSeconds)
            {
                figures.problem ("soak stopped after " + juce::String (cycle) + " cycles at its time limit");
                break;
            }
        }

        figures.hostAtEnd = HostState::read();
        figures.soakSeconds = (now() - start) / 1000.0;
        unloadAndWatchTheKeptHelper (hosted, figures, ours);
    }

    /** The editor in a window of its own inside the host's window, as a host embeds it; the host's window is then
        unmapped, which the plug-in's component tree never hears of. */
    void measureHiddenCost (const PluginFormat& format, FormatFigures& figures, const std::set<pid_t>& ours)
    {
        constexpr int spanMs = 10000, settleMs = 1000;

        HostedEditor hosted (format);
        juce::String error;

        if (! hosted.load (error))
        {
            figures.problem ("CPU: the plug-in could not be loaded " + error);
            return;
        }

        std::unique_ptr<juce::AudioProcessorEditor> editor (hosted.plugin->createEditorIfNeeded());

        if (editor == nullptr)
        {
            figures.problem ("CPU: no editor");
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
        }, pagePaintedWithinMs);

        if (! painted)
        {
            figures.problem ("CPU: the game page was not painted within 60 s");
        }
        else
        {
            runDispatchLoopUntil ([] { return false; }, settleMs);
            figures.cpuOnView = cpuPercentOver (spanMs, ours);

            window.setVisible (false);

            // Xlib keeps the unmap in its buffer until the connection's next round trip, which a real host's own X
            // traffic makes at once; this one makes one.
            juce::Desktop::getInstance().getMousePosition();
            runDispatchLoopUntil ([] { return false; }, settleMs);
            figures.cpuHidden = cpuPercentOver (spanMs, ours);
        }

        editor->removeFromDesktop();
        editor.reset();
        window.removeFromDesktop();
        runDispatchLoopUntil ([] { return false; }, closingWatchMs);
        unloadAndWatchTheKeptHelper (hosted, figures, ours);
    }

    //==============================================================================
    void printTable (const std::vector<std::pair<const PluginFormat*, FormatFigures>>& all, int rounds)
    {
        struct Row
        {
            juce::String label;
            std::function<juce::String (const FormatFigures&)> value;
            juce::String goal;
        };

        const auto percent = [] (std::optional<double> v) { return v ? juce::String (*v, 1) + " %" : juce::String ("-"); };

        const std::vector<Row> rows {
            { "first opening: -> loading page painted (ms)", [] (const FormatFigures& f) { return milliseconds (f.firstLoadingPage); },
              "within 600 ms" },
            { "first opening: -> game page painted (ms)", [] (const FormatFigures& f) { return milliseconds (f.firstGamePage); }, "" },
            { "reopening: -> loading page painted, median (min..max)", [] (const FormatFigures& f) { return f.reopenLoadingPage.summary(); }, "" },
            { "reopening: -> game page painted, median (min..max)", [] (const FormatFigures& f) { return f.reopenGamePage.summary(); },
              "within 300 ms" },
            { "reopenings that took the kept helper", [] (const FormatFigures& f)
              { return juce::String (f.reopeningsTakingTheKeptHelper) + " of " + juce::String (f.reopenings); }, "all" },
            { "ratio reopening / first opening (game page)", [] (const FormatFigures& f)
              {
                  const auto reopen = f.reopenGamePage.median();
                  return reopen && f.firstGamePage && *f.firstGamePage > 0.0 ? juce::String (*reopen / *f.firstGamePage, 2) : juce::String ("-");
              }, "at most 0.3" },
            { "screen poll, longest (ms, the resolution)", [] (const FormatFigures& f) { return whole (f.longestPollMs); }, "" },
            { "PSS helper+WebKit, game on view, 1st opening", [] (const FormatFigures& f) { return describeMemory (f.onViewFirst) + " / " + f.onViewFirst.processes; }, "" },
            { "PSS helper+WebKit, game on view, last reopening", [] (const FormatFigures& f) { return describeMemory (f.onViewLast) + " / " + f.onViewLast.processes; }, "" },
            { "PSS kept helper+WebKit, after the 1st close", [] (const FormatFigures& f) { return describeMemory (f.keptFirst) + " / " + f.keptFirst.processes; }, "" },
            { "PSS kept helper+WebKit, after the last close", [] (const FormatFigures& f) { return describeMemory (f.keptLast) + " / " + f.keptLast.processes; }, "" },
            { "closing: longest message-thread block (ms)", [] (const FormatFigures& f) { return f.closingBlock.summary(); }, "" },
            { "closing: same, on the wall (ms)", [] (const FormatFigures& f) { return f.closingBlockOnTheWall.summary(); }, "" },
            { "soak: cycles done (seconds)", [] (const FormatFigures& f)
              { return juce::String (f.soakCyclesDone) + " (" + whole (f.soakSeconds) + " s)"; }, juce::String (soakCycles) },
            { "soak: -> game page painted, median (min..max)", [] (const FormatFigures& f) { return f.soakGamePage.summary(); }, "" },
            { "soak: game page not painted within 10 s", [] (const FormatFigures& f) { return juce::String (f.soakGamePagesMissed); }, "0" },
            { "soak: host at cycle " + juce::String (soakHostSampleCycle), [] (const FormatFigures& f) { return f.hostEarly.describe(); }, "" },
            { "soak: host at the last cycle", [] (const FormatFigures& f) { return f.hostAtEnd.describe(); }, "no growth" },
            { "soak: most kestrix-webview alive after a close", [] (const FormatFigures& f) { return juce::String (f.mostHelpersAfterClose); }, "at most 1" },
            { "soak: most helper+WebKit processes after a close", [] (const FormatFigures& f) { return juce::String (f.mostFamilyAfterClose); }, "" },
            { "CPU helper+WebKit over 10 s, game on view", [percent] (const FormatFigures& f) { return percent (f.cpuOnView); }, "" },
            { "CPU helper+WebKit over 10 s, window unmapped", [percent] (const FormatFigures& f) { return percent (f.cpuHidden); }, "" },
        };

        constexpr int labelWidth = 56, columnWidth = 30;
        const auto pad = [] (juce::String text, int width) { return text.paddedRight (' ', width); };

        juce::String header = pad ("", labelWidth);
        for (const auto& [format, figures] : all)
            header << pad (format->name, columnWidth);
        header << "goal";

        std::printf ("\nEditor in a real host, %d reopening(s) per format, %d soak cycles\n%s\n", rounds, soakCycles, header.toRawUTF8());

        for (const auto& row : rows)
        {
            juce::String line = pad (row.label, labelWidth);
            for (const auto& [format, figures] : all)
                line << pad (row.value (figures), columnWidth);
            line << row.goal;
            std::printf ("%s\n", line.trimEnd().toRawUTF8());
        }

        std::printf ("\nGoals (not checked): a reopening paints the game page within 300 ms; reopening / first opening at"
                     " most 0.3; a first opening paints the loading page within 0.6 s; nothing grows over the soak;"
                     " at most one helper alive after a close.\n");
        std::printf ("Each soak cycle: open the editor (taking the kept helper), poll the screen until the game page is"
                     " painted (10 s at most), close it, then count the helpers for %d ms.\n", afterCloseCountMs);

        for (const auto& [format, figures] : all)
        {
            for (const auto& unloading : figures.unloading)
                std::printf ("%s unloading the plug-in: %s\n", format->name, unloading.toRawUTF8());

            if (figures.problems.isNotEmpty())
                std::printf ("%s problems: %s\n", format->name, figures.problems.toRawUTF8());
        }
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

    std::vector<std::pair<const PluginFormat*, FormatFigures>> all;

    for (const auto& format : pluginFormats)
    {
        auto& [f, figures] = all.emplace_back (&format, FormatFigures {});
        juce::ignoreUnused (f);

        std::printf ("%s: openings...\n", format.name);
        std::fflush (stdout);
        measureOpenings (format, rounds, figures, ours);

        std::printf ("%s: soak...\n", format.name);
        std::fflush (stdout);
        soak (format, figures, ours);

        std::printf ("%s: CPU with the page on view and hidden...\n", format.name);
        std::fflush (stdout);
        measureHiddenCost (format, figures, ours);
    }

    printTable (all, rounds);
    return 0;
}
