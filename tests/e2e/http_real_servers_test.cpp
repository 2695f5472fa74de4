// The built program against real servers from Debian, started on loopback
// ports with their own configuration: nginx over HTTP and HTTPS (with the
// test CA), and tinyproxy as a forwarding proxy and CONNECT tunnel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "process.h"
#include "real_servers.h"
#include "test_ca.h"
#include "test_data.h"

using vrelt_test::nginx_server;
using vrelt_test::tinyproxy_server;

namespace {

// Counts overlapping matches too, since each search resumes one character after the last match
// began: "aa" is found three times in "aaaa". No match gives 0.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// The name serves twice: as the path under the server's root and as the name the download is
// expected to have in the work directory. The data is the reference that downloads are compared
// with.
struct served_file {
    std::string name;
    std::string data;
};

// The server, its root directory and the reference data are built once and shared by the tests,
// while each test gets its own work_ directory. What a test changes under the root, such as
// page.php or a file's times, stays there for the tests after it, so no test should count on an
// untouched root.
class RealServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new std::vector<served_file>;
        // An empty file, a single byte, sizes just below, at and above multiples of 4096, and one
        // of 3145735 bytes. Order and values matter to the tests below: back() is taken as the big
        // file, index 4 as the 8193-byte one, and f4096.bin is used by name.
        const size_t sizes[] = {0, 1, 4095, 4096, 8193, 3 * 1024 * 1024 + 7};
        unsigned seed = 1;
        for (size_t n : sizes)
            files_->push_back(
                {"f" + std::to_string(n) + ".bin", vrelt_test::random_bytes(n, seed++)});
        root_ = new scoped_temp_dir;
        for (const auto& f : *files_)
            root_->write(f.name, f.data);
        // Lets other accounts enter and list the directory: nginx started by root runs its workers
        // as another user, which could not read the files otherwise.
        chmod(root_->path().c_str(), 0755);
        web_ = new nginx_server(root_->path());
    }
    // Reverse order of creation, so the server is gone before the directory it serves.
    static void TearDownTestSuite() {
        delete web_;
        delete root_;
        delete files_;
    }
    void SetUp() override {
        // Comes before the check of ok(), so that a machine without nginx skips the tests instead
        // of failing them. Either way out of SetUp keeps the test body from running.
        if (!nginx_server::available())
            GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
        ASSERT_TRUE(web_->ok()) << web_->problem();
    }

    // Runs the built program in work_ with the test CA's options. The variables in env are set
    // after those options, so a caller's value replaces one of the same name. The map is taken by
    // value, which lets its strings be moved out.
    process_result run(const std::vector<std::string>& args,
                       std::map<std::string, std::string> env = {}) {
        process_options o = test_ca_run_options(work_.path(), args);
        for (auto& [name, value] : env)
            o.env_set[name] = std::move(value);
        o.time_limit = std::chrono::milliseconds(60000);
        return process_run(VRELTSSL_PATH, o);
    }
    // A missing file reads as "<missing>" and not as an empty string; otherwise an absent f0.bin
    // would pass for the empty download.
    std::string local(const std::string& name) { return work_.read(name).value_or("<missing>"); }

    static std::vector<served_file>* files_;
    static scoped_temp_dir* root_;
    static nginx_server* web_;
    scoped_temp_dir work_;
};

std::vector<served_file>* RealServers::files_ = nullptr;
scoped_temp_dir* RealServers::root_ = nullptr;
nginx_server* RealServers::web_ = nullptr;

TEST_F(RealServers, DownloadsAreByteForByteOverHttpAndHttps) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::vector<std::string> args;
        // All URLs go into a single command line, because the connection can only be reused within
        // one run.
        for (const auto& f : *files_)
            args.push_back(tls ? web_->https_url("/" + f.name) : web_->url("/" + f.name));
        auto r = run(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        for (const auto& f : *files_) {
            // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary
            // data.
            EXPECT_TRUE(local(f.name) == f.data) << f.name;
            // The https pass uses the same names, and a copy left by the http pass could hide a
            // failed download.
            std::remove(work_.file(f.name).c_str());
        }
        // one connection serves them all
        EXPECT_EQ(count_of(r.err, "Reusing connection to 127.0.0.1:"), files_->size() - 1) << r.err;
    }
}

TEST_F(RealServers, RangeContinuesAPartialFile) {
    const served_file& big = files_->back();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        // Leaves 2145732 of the 3145735 bytes to fetch, from an offset that is no multiple of a
        // block size.
        work_.write(big.name, big.data.substr(0, 1000003));
        auto r = run({"-c", tls ? web_->https_url("/" + big.name) : web_->url("/" + big.name)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find("206 Partial Content"), std::string::npos) << r.err;
        EXPECT_TRUE(local(big.name) == big.data);
        // and a complete file is left alone
        r = run({"-c", tls ? web_->https_url("/" + big.name) : web_->url("/" + big.name)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find("The file is already fully retrieved"), std::string::npos) << r.err;
        EXPECT_TRUE(local(big.name) == big.data);
        // and so is a longer one, which is neither complete nor continued
        const std::string longer = big.data + "and more";
        // Eight bytes too many, so the requested range would start at 3145743, beyond the end of
        // the served file.
        work_.write(big.name, longer);
        r = run({"-c", tls ? web_->https_url("/" + big.name) : web_->url("/" + big.name)});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("416 Requested Range Not Satisfiable"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(big.name + ": The local file is longer than the remote file; "
                                        "refusing to continue.\n"),
                  std::string::npos)
            << r.err;
        // The message for a complete file must not appear here.
        EXPECT_EQ(r.err.find("fully retrieved"), std::string::npos) << r.err;
        EXPECT_TRUE(local(big.name) == longer);
        std::remove(work_.file(big.name).c_str());
    }
}

struct suffix_resume_case {
    const char* name;
    std::string local_name; // the partial or unrelated file there before the run
    std::string local_data;
};

// With -c -E the offset is the size of the file the page goes to: a half
// page.php.html is continued byte for byte, and an unrelated page.php beside
// it is neither continued nor spliced into the page.
TEST_F(RealServers, ContinueWithHtmlExtensionContinuesTheSuffixedPage) {
    std::string page;
    // Numbered lines make the text differ along the page, so a continuation spliced in at a wrong
    // offset shows in the comparison.
    for (int i = 0; page.size() < 100000; ++i)
        page += "<p>line " + std::to_string(i) + "</p>\n";
    root_->write("page.php", page);
    const suffix_resume_case cases[] = {
        {"half the page with the suffix", "page.php.html", page.substr(0, 40000)},
        {"an unrelated file without it", "page.php", std::string(30, 'u')},
    };
    for (const suffix_resume_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share work_, and the page.php.html completed by the first would leave the
        // second nothing to download.
        for (const char* name : {"page.php", "page.php.html"})
            std::remove(work_.file(name).c_str());
        work_.write(c.local_name, c.local_data);
        auto r = run({"-c", "-E", web_->url("/page.php")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(local("page.php.html") == page) << r.err;
        // The unrelated file must keep its 30 bytes. In the other case the 206 shows that the
        // remaining bytes were asked for, and not the whole page again.
        if (c.local_name == "page.php")
            EXPECT_EQ(local("page.php"), c.local_data);
        else
            EXPECT_NE(r.err.find("206 Partial Content"), std::string::npos) << r.err;
    }
}

TEST_F(RealServers, TimeStampingFollowsLastModified) {
    const std::string name = "f4096.bin";
    const time_t served_time = 1500000000;
    utimbuf times{served_time, served_time};
    // nginx derives Last-Modified from the file's modification time, so this sets the date that
    // the download should carry.
    ASSERT_EQ(utime(root_->file(name).c_str(), &times), 0);
    auto r = run({"-N", web_->url("/" + name)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(work_.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, served_time);

    // Relies on the local time set by the first run: equal times count as no newer.
    r = run({"-N", web_->url("/" + name)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Server file no newer than local file `" + name + "' -- not retrieving."),
              std::string::npos)
        << r.err;
    const std::string head_line = "\"HEAD /" + name + " HTTP/1.0\" 200";
    std::string log = web_->access_log_with(head_line);
    EXPECT_NE(log.find(head_line), std::string::npos) << log;

    // a newer file on the server is fetched again
    const time_t newer = served_time + 1000;
    utimbuf newer_times{newer, newer};
    ASSERT_EQ(utime(root_->file(name).c_str(), &newer_times), 0);
    r = run({"-N", web_->url("/" + name)});
    EXPECT_NE(r.err.find("Remote file is newer, retrieving."), std::string::npos) << r.err;
    ASSERT_EQ(stat(work_.file(name).c_str(), &st), 0);
    // The local time moving from 1500000000 to 1500001000 shows that the file was really replaced.
    EXPECT_EQ(st.st_mtime, newer);
}

TEST_F(RealServers, ThroughTinyproxy) {
    // Checked here and not in SetUp, since the other tests need only nginx.
    if (!tinyproxy_server::available())
        GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    tinyproxy_server proxy({web_->https_port()});
    ASSERT_TRUE(proxy.ok()) << proxy.problem();
    const served_file& big = files_->back();
    const served_file& small = (*files_)[4];

    auto r = run({web_->url("/" + big.name), web_->url("/" + small.name)},
                 {{"http_proxy", proxy.url()}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The files would arrive intact without the proxy too; this message shows that it was used.
    EXPECT_NE(r.err.find("Proxy request sent"), std::string::npos) << r.err;
    EXPECT_TRUE(local(big.name) == big.data);
    EXPECT_TRUE(local(small.name) == small.data);
    // The tunnelled run saves under the same names, so the copies fetched over http must go first.
    std::remove(work_.file(big.name).c_str());
    std::remove(work_.file(small.name).c_str());

    // https goes through a CONNECT tunnel, verified against the test CA
    r = run({web_->https_url("/" + big.name, "localhost"), web_->https_url("/" + small.name)},
            {{"https_proxy", proxy.url()}});
    // One URL names localhost and the other uses the default host, so the certificate has to match
    // both.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(local(big.name) == big.data);
    EXPECT_TRUE(local(small.name) == small.data);
    std::string log = proxy.log();
    EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
    const std::string get_line = "\"GET /" + small.name + " HTTP/1.0\"";
    EXPECT_NE(web_->access_log_with(get_line).find(get_line), std::string::npos);
}

} // namespace
