/*
 * Passes whenever the test binary builds, links with GoogleTest and starts.
 */
#include <gtest/gtest.h>
TEST(BuildSanity, Links) { SUCCEED(); }
