#include <gtest/gtest.h>

#include <filesystem>

TEST(Process, BinaryIsBuilt) { EXPECT_TRUE(std::filesystem::exists(TESSARAN_SERVER_BINARY)); }
