#pragma once

#include "DispatchLoop.h"

#include "WebView/WebViewComponent.h"
#include "WebView/WebViewHelperProcess.h"

namespace kestrix::test
{
    /** A window on the desktop for a web view under test, painted lime where the view's page is not. Low in the
        middle of the screen, clear of the windows that other test programs open meanwhile, since tests look at the
        screen there. */
    struct ViewTestWindow final : juce::Component
    {
        ViewTestWindow()
        {
            setBounds (1000, 800, 400, 300);
            addToDesktop (0);
            setVisible (true);
        }

        ~ViewTestWindow() override    { removeFromDesktop(); }

        void paint (juce::Graphics& g) override     { g.fillAll (juce::Colours::lime); }
    };

    /** Whether every helper let go of was reaped within its grace and a bound for a busy machine. */
    inline bool helpersAreReaped()
    {
        return runDispatchLoopUntil ([] { return WebViewComponent::getNumHelpersBeingReaped() == 0; },
                                     kestrix::webview::HelperProcess::quitGraceMs + 10000);
    }
}
