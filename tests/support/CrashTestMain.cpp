#include "CrashChild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// The crash tests start this same binary again as the process that crashes: with the child flag first, it runs one
// crash scenario instead of the tests. The tests themselves hold no framework: only the children set it up.
int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], kestrix::test::crashChildFlag) == 0)
        return kestrix::test::runCrashChild (argc, argv);

    testing::InitGoogleTest (&argc, argv);
    unsetenv ("XDG_CONFIG_HOME");
    return RUN_ALL_TESTS();
}
