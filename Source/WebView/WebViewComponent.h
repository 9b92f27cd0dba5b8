#pragma once

#include <JuceHeader.h>

/*  DRAFT interface, agreed between the web view's implementers; the implementation may refine it (keep the
    members the editor uses: goToURL, pageAboutToLoad, pageFinishedLoading, pageLoadHadNetworkError,
    newWindowAttemptingToLoad).

    A web view whose page runs in a helper process of ours (kestrix-webview, GTK 3 + WebKitGTK), embedded with the
    framework's XEmbedComponent. Nothing of GTK or WebKit is ever loaded into the host's process.

    Message thread only. Nothing here waits on the helper: commands are queued and written by a thread of ours,
    events are read by that thread and posted to the message thread, and deletion returns at once (the helper is
    told to quit, its pipes closed, and it is killed after a bound and reaped elsewhere).
*/
class WebViewComponent : public juce::Component
{
public:
    WebViewComponent();
    ~WebViewComponent() override;

    /** Loads an address; a "javascript:" address (percent-escapes decoded as an address bar does) is instead run as
        a script in the page on view, after every load asked for before it has committed. In order. Starts a helper
        when none runs and the component is visible. */
    void goToURL (const juce::String& url);

    /** Stops the load in progress, if any. */
    void stop();

    //==============================================================================
    /** Every navigation and new-window request, whoever asked for it: true lets the view load it. */
    virtual bool pageAboutToLoad (const juce::String& newURL);

    virtual void pageFinishedLoading (const juce::String& url);

    /** A load failed (never called for a cancelled load); also called when the helper cannot be started, or its
        process or its web process ended, with a text that says so. The return value is not used. */
    virtual bool pageLoadHadNetworkError (const juce::String& errorInfo);

    /** The page asked for a new window; the view opens none. */
    virtual void newWindowAttemptingToLoad (const juce::String& newURL);

    //==============================================================================
    /** Where the helper is looked for: beside the shared object (or executable) that holds this code. */
    static juce::File getHelperExecutable();

    /** The running helper's process id, or 0 when none runs (for tests and diagnostics). */
    int getHelperProcessId() const noexcept;

    //==============================================================================
    void resized() override;
    void visibilityChanged() override;

private:
    class Pimpl;
    std::unique_ptr<Pimpl> pimpl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewComponent)
};
