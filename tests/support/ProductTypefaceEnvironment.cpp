#include "UI/ProductTypeface.h"

#include <gtest/gtest.h>

namespace
{
    // The plug-in's factory gives the framework's default look-and-feel the product's typeface before anything of
    // ours is drawn. These tests draw the product's components without creating a plug-in, so they do the same
    // first, once the framework is up.
    struct ProductTypefaceEnvironment : testing::Environment
    {
        void SetUp() override   { useProductTypefaceByDefault(); }
    };

    [[maybe_unused]] testing::Environment* const productTypeface
        = testing::AddGlobalTestEnvironment (new ProductTypefaceEnvironment);
}
