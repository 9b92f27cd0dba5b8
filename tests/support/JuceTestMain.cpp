#include <gtest/gtest.h>

#include <cstdlib>

#include <dlfcn.h>

// The X headers give the tests the framework's X11 bindings, for the error handler below. They come last: they
// define macros (None among them) that clash with names in other headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    int ignoreXError (::Display*, XErrorEvent*)
    {
        return 0;
    }
}

// One framework initialisation for the whole test binary; the test thread is the message thread.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // The framework opens Xlib with dlopen and closes it at its shutdown, which makes what Xlib keeps for the life
    // of the process (its locale and resource databases) unreachable, and the leak checker of the sanitizer stage
    // reports it. A host keeps its X libraries loaded; so does the test, by holding Xlib open for good.
    dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);

    // Files the product keeps under the user's folders go under the HOME the test runner gives us.
    unsetenv ("XDG_CONFIG_HOME");
    juce::ScopedJuceInitialiser_GUI framework;

    // Windows: without a window manager (Xvfb in CI) the framework asks X about window-manager properties that do
    // not exist, and X's default error handler ends the process. A standalone application and every host install
    // a handler of their own; a plug-in, like this test, does not, so the tests stand in for the host here.
    if (auto* x11 = juce::X11Symbols::getInstance(); x11 != nullptr && x11->loadAllSymbols())
        x11->xSetErrorHandler (ignoreXError);

    return RUN_ALL_TESTS();
}
