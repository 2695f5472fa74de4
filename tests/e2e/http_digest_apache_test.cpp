// The built program against apache2's mod_auth_digest, which speaks RFC 2617
// only (qop "auth"), over HTTP and HTTPS (with the test CA), started on
// loopback ports with its own configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"
#include "real_servers.h"

using vrelt_test::apache_digest_server;

namespace {

// One apache2 with two protected files serves the whole suite; its error log therefore collects
// the refusals of all cases and is examined once at the end.
class ApacheDigest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new scoped_temp_dir;
        root_->write("a.txt", "first protected file\n");
        // The different ending after 70000 equal bytes makes a file that was cut short easy to
        // tell.
        root_->write("b.bin", std::string(70000, '\x7f') + "end");
        chmod(root_->path().c_str(), 0755);
        chmod(root_->file("a.txt").c_str(), 0644);
        chmod(root_->file("b.bin").c_str(), 0644);
        web_ = new apache_digest_server(root_->path(), "vrelt test@127.0.0.1", "user", "right pw");
    }
    static void TearDownTestSuite() {
        // The server is stopped before the directory it serves is removed.
        delete web_;
        delete root_;
    }
    void SetUp() override {
        if (!apache_digest_server::available())
            GTEST_SKIP()
                << "apache2 with mod_auth_digest is not installed (Debian package apache2)";
        ASSERT_TRUE(web_->ok()) << web_->problem();
    }

    static scoped_temp_dir* root_;
    static apache_digest_server* web_;
};

scoped_temp_dir* ApacheDigest::root_ = nullptr;
apache_digest_server* ApacheDigest::web_ = nullptr;

struct digest_case {
    bool tls;
    const char* password;
    bool accepted;
};

TEST_F(ApacheDigest, RightPasswordGetsTheFilesWrongOneIsRefused) {
    // Both schemes with both passwords. Each password contains one blank, which with_user relies
    // on.
    const digest_case cases[] = {
        {false, "right pw", true},
        {true, "right pw", true},
        {false, "wrong pw", false},
        {true, "wrong pw", false},
    };
    for (const digest_case& c : cases) {
        SCOPED_TRACE(std::string(c.tls ? "https" : "http") + " with " + c.password);
        scoped_temp_dir work;
        auto url = [&](const std::string& path) {
            return c.tls ? web_->https_url(path) : web_->url(path);
        };
        // The user information of the URL, '%20' for the blank.
        auto with_user = [&](const std::string& path) {
            std::string u = url(path);
            std::string password = c.password;
            password.replace(password.find(' '), 1, "%20");
            return u.insert(u.find("//") + 2, "user:" + password + "@");
        };
        // Two protected files in one run, so that the program has to authorize itself for a second
        // document after the first.
        process_options o =
            test_ca_run_options(work.path(), {with_user("/a.txt"), with_user("/b.bin")});
        o.time_limit = std::chrono::milliseconds(60000);
        process_result r = process_run(VRELTSSL_PATH, o);
        if (c.accepted) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(work.read("a.txt"), "first protected file\n");
            EXPECT_EQ(work.read("b.bin"), std::string(70000, '\x7f') + "end");
            EXPECT_EQ(r.err.find("Authorization failed."), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(r.err.find("Authorization failed."), std::string::npos) << r.err;
            // read() returns no value for a file that does not exist, so the error page of a
            // refused request must not have been saved under either name.
            EXPECT_FALSE(work.read("a.txt"));
            EXPECT_FALSE(work.read("b.bin"));
        }
    }
    // The server judged the answers as RFC 2617 ones: it refused only the
    // wrong password, never the form of the answer.
    std::string log = web_->error_log();
    // The refusals with the wrong password have to appear in the log. That also shows that the log
    // records such things, which gives the absence of the other messages its meaning.
    EXPECT_NE(log.find("password mismatch"), std::string::npos) << log;
    EXPECT_EQ(log.find("RFC 2069"), std::string::npos) << log;
    EXPECT_EQ(log.find("nonce count"), std::string::npos) << log;
    EXPECT_EQ(log.find("invalid qop"), std::string::npos) << log;
}

} // namespace
