// The URL model in the build without SSL: no https scheme, no https proxy.
#include "url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "options.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

TEST(UrlPlain, HttpsIsUnknown) {
    options_set_defaults();
    url_record u;
    EXPECT_EQ(parseurl("https://host/", u, false), URLUNKNOWN);
    EXPECT_EQ(parseurl("https://host/", u, true), URLUNKNOWN);
    EXPECT_TRUE(url_has_scheme("https://host/"));
    EXPECT_EQ(scheme_prefix_length("https://host/"), 8u);
    ASSERT_EQ(parseurl("http://host/", u, true), URLOK);
    EXPECT_EQ(parseurl("ftp://host/", u, true), URLOK);
}

TEST(UrlPlain, NoHttpsProxy) {
    options_set_defaults();
    setenv("https_proxy", "http://proxy/", 1);
    opt.httpsproxy = "http://proxy/";
    EXPECT_EQ(proxy_for_scheme(url_scheme::https), "");
    unsetenv("https_proxy");
}

TEST(UrlPlain, ParseFileCutsTheFilePart) {
    options_set_defaults();
    url_record u;
    ASSERT_EQ(parseurl("http://host/x.cgi?id=1", u, true), URLOK);
    opt.parsefile = 1;
    opt.noclobber = 1;
    EXPECT_EQ(local_file_name(u), "x.cgi");
}

} // namespace
