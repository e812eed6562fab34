#include <gtest/gtest.h>

#include "agg/agg.hpp"

TEST(Placeholder, Builds) { SUCCEED(); }
