#pragma once

#include <JuceHeader.h>

#if JUCE_LINUX
 #include "WebView/WebViewComponent.h"

 /** The web view that the editor's pages go into: on Linux our own, whose page runs in a process of its own. */
 using WebViewBase = WebViewComponent;
#else
 using WebViewBase = juce::WebBrowserComponent;
#endif
