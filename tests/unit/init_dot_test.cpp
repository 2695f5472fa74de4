// The command table of the dot-display build.

#include <gtest/gtest.h>

#include "init.h"
#include "init-internal.h"
#include "options.h"

TEST(DotCommandTable, HasNoParseFileKey) {
    EXPECT_EQ(command_table.size(), 84u);
    EXPECT_EQ(command_find("parsefile"), -1);
    EXPECT_GE(command_find("sslcertfile"), 0);
    EXPECT_GE(command_find("checkcertificate"), 0);
    for (size_t i = 1; i < command_table.size(); ++i)
        EXPECT_LT(std::string(command_table[i - 1].keyword), command_table[i].keyword);
}

TEST(DotCommandTable, DotSettingsRefuseZero) {
    options_set_defaults();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(option_set("dotbytes", "0"), 0);
    EXPECT_EQ(option_set("dotsinline", "0"), 0);
    EXPECT_EQ(option_set("dotspacing", "0"), 0);
    EXPECT_EQ(option_set("dotstyle", "mega"), 1);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opt.dotbytes, 65536);
    EXPECT_EQ(opt.dotsinline, 48);
    EXPECT_EQ(opt.dotspacing, 8);
}
