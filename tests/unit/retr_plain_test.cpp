// The retrieval driver in the build without SSL: https is no scheme there.
#include "retr.h"

#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

class RetrieveUrlPlainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* var : {"http_proxy", "https_proxy", "ftp_proxy", "no_proxy"})
            unsetenv(var);
        opt.quiet = 0;
        opt.verbose = 1;
        retrieve_url_clients().http = [this](const retrieval_request& r) {
            requested.push_back(r.url->url);
            retrieval_result result;
            result.status = RC_NEW_LOCATION;
            result.url = "https://example.com/secure";
            return result;
        };
    }
    void TearDown() override { retrieve_url_clients_reset(); }
    vrelt_test::log_capture log;
    std::vector<std::string> requested;
};

TEST_F(RetrieveUrlPlainTest, HttpsIsAnUnknownScheme) {
    int before = retrieval_count;
    EXPECT_EQ(retrieve_url("https://example.com/").status, URLUNKNOWN);
    // A redirection to https ends like any location that does not parse.
    EXPECT_EQ(retrieve_url("http://example.com/").status, RC_NEW_LOCATION);
    EXPECT_EQ(requested, (std::vector<std::string>{"http://example.com/"}));
    EXPECT_EQ(log.text(), "https://example.com/: Unknown/unsupported protocol.\n"
                          "https://example.com/secure: Unknown/unsupported protocol.\n");
    EXPECT_EQ(retrieval_count, before);
}

} // namespace
