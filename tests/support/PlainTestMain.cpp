#include <gtest/gtest.h>

#include <cstdlib>

// For tests that decide themselves when the framework is initialised and shut down.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Files the product keeps under the user's folders go under the HOME the test runner gives us.
    unsetenv ("XDG_CONFIG_HOME");
    return RUN_ALL_TESTS();
}
