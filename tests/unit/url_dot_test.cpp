// The URL model in the dot-display build: https is there, parse-files is not.
#include "url.h"

#include <gtest/gtest.h>

#include "options.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

TEST(UrlDot, HttpsIsSupported) {
    options_set_defaults();
    url_record u;
    ASSERT_EQ(parseurl("https://host:8443/x", u, true), URLOK);
    EXPECT_EQ(u.proto, url_scheme::https);
    EXPECT_EQ(u.url, "https://host:8443/x");
}

TEST(UrlDot, NamesAreNeverCut) {
    options_set_defaults();
    opt.noclobber = 1;
    url_record u;
    ASSERT_EQ(parseurl("http://host/x.cgi?id=1", u, true), URLOK);
    EXPECT_EQ(local_file_name(u), "x.cgi?id=1");
    ASSERT_EQ(parseurl("http://host/page.html#top", u, true), URLOK);
    EXPECT_EQ(local_file_name(u), "page.html#top");
}

} // namespace
