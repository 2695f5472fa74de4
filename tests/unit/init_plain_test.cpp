// The command table of the build without SSL.

#include <gtest/gtest.h>

#include "init.h"
#include "init-internal.h"

TEST(PlainCommandTable, HasNoSslKeys) {
    EXPECT_EQ(command_table.size(), 82u);
    EXPECT_EQ(command_find("sslcertfile"), -1);
    EXPECT_EQ(command_find("sslcertkey"), -1);
    EXPECT_EQ(command_find("checkcertificate"), -1);
    EXPECT_GE(command_find("parsefile"), 0);
    for (size_t i = 1; i < command_table.size(); ++i)
        EXPECT_LT(std::string(command_table[i - 1].keyword), command_table[i].keyword);
}
