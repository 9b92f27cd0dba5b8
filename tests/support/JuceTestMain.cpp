#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

// One framework initialisation for the whole test binary; the test thread is the message thread.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Files the product keeps under the user's folders go under the HOME the test runner gives us.
    unsetenv ("XDG_CONFIG_HOME");
    juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
