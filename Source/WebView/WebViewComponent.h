#pragma once

#include <JuceHeader.h>

/*
    A web view whose page runs in a helper process of ours (kestrix-webview, GTK 3 + WebKitGTK), embedded with the
    framework's XEmbedComponent. Nothing of GTK or WebKit is ever loaded into the host's process, and the host is
    never forked: the helper is a program of its own, started with exec.

    Message thread only. Nothing here waits on the helper: commands are queued and written by a thread of ours,
    events are read by that thread and posted to the message thread, and deletion returns at once (the helper is
    told to quit, its pipes closed, and it is killed after a bound and reaped elsewhere).

    A helper whose window was embedded is not ended with its view: it is reset (page, history and website data
    dropped) and kept for the next view of the process for keptHelperGracePeriodMs, so that an editor opened again
    shows its page without waiting for the helper to start. One is kept at most.

    While the view cannot be seen (the component or a parent hidden, the window minimised, or a host's window
    around it unmapped), the helper hides its page, which WebKit then throttles; the page is kept. Shown again, the
    view repeats the last page address it was given, once (scripts are not repeated: a key press or click would
    act twice).

    The helper runs while the component is visible, or has been since it started. When it fails (it cannot be
    started, it or its web process ended, it broke the protocol) the component reports that once through
    pageLoadHadNetworkError and starts no new helper by itself; the next address given while the component is
    visible, or the component being shown again, starts one.
*/
class WebViewComponent : public juce::Component
{
public:
    /** Uses the helper that lies beside our code (getHelperExecutable). */
    WebViewComponent();

    /** Uses the given helper program. */
    explicit WebViewComponent (const juce::File& helperExecutable);

    ~WebViewComponent() override;

    /** Loads an address; a "javascript:" address (percent-escapes decoded as an address bar does) is instead run as
        a script in the page on view, after every load asked for before it has committed. In order. Starts a helper
        when none runs and the component is visible; until one runs, the last few commands wait for it. */
    void goToURL (const juce::String& url);

    /** Stops the load in progress, if any. */
    void stop();

    /** The pages' background: the view shows it until the helper's window is there, and the helper's window until
        a page paints. Set it before the view is first made visible or given an address: the helper starts then. */
    void setPageBackground (juce::Colour colour);

    //==============================================================================
    /** Every navigation the helper asks about, whoever started it (the page or goToURL): true lets the view load
        it. Scripts never come here. */
    virtual bool pageAboutToLoad (const juce::String& newURL);

    virtual void pageFinishedLoading (const juce::String& url);

    /** A load failed (never called for a cancelled load); also called when the helper cannot be started, or its
        process or its web process ended, with a text that says so. The return value is not used. */
    virtual bool pageLoadHadNetworkError (const juce::String& errorInfo);

    /** The page asked for a new window; the view opens none. */
    virtual void newWindowAttemptingToLoad (const juce::String& newURL);

    /** While pageAboutToLoad or newWindowAttemptingToLoad runs: whether a user's click or key press in the page
        started the navigation asked about (WebKit's own judgement, which the helper passes on). False for the
        program's own loads, and at any other time. */
    bool isNavigationUserStarted() const noexcept;

    //==============================================================================
    /** Where the helper is looked for: beside the shared object (or executable) that holds this code. */
    static juce::File getHelperExecutable();

    /** The file name of the helper program. */
    static constexpr const char* helperFileName = "kestrix-webview";

    /** The running helper's process id, or 0 when none runs (for tests and diagnostics). */
    int getHelperProcessId() const noexcept;

    /** The X window of the helper's page once it is embedded, else 0 (for tests and diagnostics). */
    unsigned long getHelperWindowId() const noexcept;

    /** Helpers let go of (by deleted or failed views) that have not been reaped yet. */
    static int getNumHelpersBeingReaped();

    /** How long the helper of a deleted view is kept for the next view. Opening an editor again is what users do
        all the time, and a helper that has to start anew keeps the page blank for about a second. */
    static constexpr int keptHelperGracePeriodMs = 60000;

    /** The kept helper's process id, or 0 when none is kept (for tests and diagnostics). */
    static int getKeptHelperProcessId();

    /** For tests: a shorter grace period, or 0 to keep none. */
    static void setKeptHelperGracePeriod (int milliseconds);

    /** Commands kept for a helper that does not run yet; older ones make way. */
    static constexpr int maxCommandsWaitingForHelper = 64;

    /** How often the view looks whether its window can still be seen: a host hides its plug-in window by unmapping
        a window of its own, which the component tree never hears of. One X round trip each time, and only while
        the component itself is showing. */
    static constexpr int viewabilityCheckIntervalMs = 250;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewComponent)
};
