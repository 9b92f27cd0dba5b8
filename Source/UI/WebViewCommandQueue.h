#pragma once

#include <JuceHeader.h>

#include <deque>
#include <functional>

//==============================================================================
/**
    Puts the program's page loads and "javascript:" addresses into the web view one at a time.

    The Linux web view (WebKitGTK, driven through webkit_web_view_load_uri) runs a "javascript:" address some
    milliseconds to several hundred milliseconds after it is given, and when another address reaches it in that
    time its web process dies and the view stays blank. So a script address is followed by nothing until the view
    has run it. To see that it ran, each script address ends by asking for a same-document navigation to a
    fragment that carries its serial number; the view reports that navigation like any other, the owner hands it
    to isScriptSignal, which recognises it (the navigation is then cancelled, so the page never sees it) and lets
    the next command go. Scripts that arrive meanwhile are joined into one address, each in its own try block, so
    that an error in one does not keep the others from running.

    A script must not reach the view while a page loads either: the view takes the "javascript:" address as a load
    of its own and stops the page's load, so a note played while the game loads would leave the loading page on
    view for good. Scripts therefore wait until the owner reports with pageLoadEnded that the load has finished
    or failed; a page address still goes at once, since it is meant to replace whatever loads.

    Should a signal never come (the script was dropped with its page), the queue goes on after signalTimeoutMs;
    should a load never end, after loadTimeoutMs.

    Message thread only.
*/
class WebViewCommandQueue : private juce::Timer
{
public:
    /** Hands one address to the view. */
    using Sender = std::function<void (const juce::String& address)>;

    explicit WebViewCommandQueue (Sender sendToView, int loadTimeoutMs = defaultLoadTimeoutMs);
    ~WebViewCommandQueue() override;

    /** Queues a page address, or the script of a "javascript:" address, and sends what may go now. */
    void navigate (const juce::String& address);

    /** Drops the commands not yet handed to the view; a script on its way is still waited for. */
    void clear()                            { commands.clear(); }

    /** True for an address that is the ran-signal of a script, which the view must then not load. When it is the
        signal that the queue waits for, the next command goes. */
    bool isScriptSignal (const juce::String& address);

    /** The view has finished or given up the page load that the queue handed it last, so scripts may go. */
    void pageLoadEnded();

    /** The owner has refused to let the view load an address. When it is the page address handed over last, that
        load will never start, nor end, so scripts may go. */
    void addressRefused (const juce::String& address);

    /** Number of commands not yet handed to the view. */
    int getNumWaiting() const noexcept      { return (int) commands.size(); }

    /** True while a script is on its way and everything else waits for its signal. */
    bool isWaitingForScript() const noexcept  { return waitingForScript; }

    /** True while a page address is loading and scripts wait for its end. */
    bool isWaitingForPageLoad() const noexcept  { return waitingForPageLoad; }

    static constexpr int signalTimeoutMs = 2000;

    /** The loading page asks the user to reopen the window when loading "takes forever"; after this long a load is
        taken for lost, and scripts go even though they stop it. */
    static constexpr int defaultLoadTimeoutMs = 30000;

    /** The fragment key of the ran-signal; the value is the script's serial number. */
    static constexpr const char* signalKey = "kestrixScriptDone";

private:
    //==============================================================================
    struct Command
    {
        bool isScript = false;
        juce::String address;      // a page address
        juce::StringArray scripts; // or the scripts to join, without their "javascript:"
    };

    void sendWhatMayGo();
    void timerCallback() override;

    Sender sendToView;
    const int loadTimeoutMs;
    std::deque<Command> commands;
    bool waitingForScript = false, waitingForPageLoad = false;
    int lastSerial = 0;
    juce::String lastAddress;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewCommandQueue)
};
