/*
 * Checks the values that options_set_defaults writes and the proxy exceptions it reads from the
 * no_proxy environment variable. The fixture saves and restores that variable, as options and
 * environment are shared by all tests in the process.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using strings = std::vector<std::string>;

class Options : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* v = std::getenv("no_proxy");
        // Keeps "not set" apart from "set but empty", so that TearDown can restore either.
        saved = v ? std::optional<std::string>(v) : std::nullopt;
    }
    void TearDown() override {
        if (saved) {
            setenv("no_proxy", saved->c_str(), 1);
        } else {
            unsetenv("no_proxy");
        }
        // Comes after the variable is restored, because the defaults are read from it.
        options_set_defaults();
    }
    std::optional<std::string> saved;
};

TEST_F(Options, Defaults) {
    unsetenv("no_proxy");
    // Three options of different types are changed first, so the checks below show that they are
    // really set back.
    opt.tries = 3;
    opt.accept = {"x"};
    opt.dirprefix = "elsewhere";
    options_set_defaults();

    EXPECT_EQ(opt.verbose, -1);
    EXPECT_EQ(opt.quiet, 0);
    EXPECT_EQ(opt.tries, 20);
    EXPECT_EQ(opt.reclevel, 5);
    EXPECT_EQ(opt.addhostdir, 1);
    EXPECT_EQ(opt.dirprefix, ".");
    EXPECT_EQ(opt.login, "anonymous");
    EXPECT_EQ(opt.passwd, "-qzax@");
    EXPECT_EQ(opt.timeout, 900);
    EXPECT_EQ(opt.dotbytes, 1024);
    EXPECT_EQ(opt.dotsinline, 50);
    EXPECT_EQ(opt.dotspacing, 10);
    EXPECT_EQ(opt.checkcertificate, 1);
    for (int flag : {opt.netrc, opt.glob, opt.htmlify, opt.httpkeepalive, opt.useproxy, opt.cache,
                     opt.robots, opt.removelisting, opt.cookies}) {
        EXPECT_EQ(flag, 1);
    }
    for (int flag : {opt.recursive, opt.dirstruct, opt.noclobber, opt.timestamping, opt.debug,
                     opt.passiveftp, opt.wait, opt.waitretry, opt.backups}) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(opt.quota, 0);
    EXPECT_TRUE(opt.accept.empty());
    EXPECT_TRUE(opt.noproxy.empty());
    EXPECT_FALSE(opt.logfile.has_value());
    EXPECT_FALSE(opt.useragent.has_value());
    EXPECT_FALSE(opt.bindaddress.has_value());
#ifdef VRELT_HAVE_SSL
    EXPECT_FALSE(opt.sslcertfile.has_value());
#endif
#ifdef VRELT_HAVE_PARSEFILE
    EXPECT_EQ(opt.parsefile, 0);
#endif
}

TEST_F(Options, NoProxyFromTheEnvironment) {
    struct {
        const char* value; // nullptr: unset
        strings expected;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"localhost", {"localhost"}},
        {".example.com, example.org", {".example.com", "example.org"}},
        {"a,,b", {"a", "", "b"}},
    };
    // The calls follow each other without a reset, so each must replace the list and not append to
    // it. An empty value gives an empty list, but the gap in "a,,b" gives an empty item; the blank
    // after a comma is dropped.
    for (auto& c : cases) {
        if (c.value) {
            setenv("no_proxy", c.value, 1);
        } else {
            unsetenv("no_proxy");
        }
        options_set_defaults();
        EXPECT_EQ(opt.noproxy, c.expected) << (c.value ? c.value : "(unset)");
    }
}

} // namespace
