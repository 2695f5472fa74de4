// The built program against real FTP servers from Debian, started on
// loopback ports with their own configuration: vsftpd (anonymous, passive
// and active) and pure-ftpd (a virtual user whose password comes from
// .netrc). Trees are compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "real_servers.h"
#include "test_data.h"

using vrelt_test::pureftpd_server;
using vrelt_test::vsftpd_server;

namespace {

namespace fs = std::filesystem;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Every regular file below dir, by relative path.
std::map<std::string, std::string> tree_of(const std::string& dir) {
    // A map sorts by path, so two trees compare equal whatever order the directories are read in.
    // The values are digests, which keeps a failure short; directories get no entry, so an empty
    // one makes no difference.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] =
                vrelt_test::reference_md5_hex(vrelt_test::read_file(e.path().string()));
    return files;
}

// One served tree and one vsftpd are set up for the whole suite and shared through the static
// members. The tests only read that tree, so they do not depend on each other's order; each
// downloads into a work_ of its own.
class FtpRealServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before the server is started; run() gives the client the same zone. Listings carry
        // times without a zone, so both sides have to agree for the comparison of file times.
        setenv("TZ", "UTC", 1);
        root_ = new scoped_temp_dir;
        // The sizes include 0 and 1 and one just past 3 MiB (3,145,735 bytes). There are two
        // levels of directories, a name with a blank, two names that match glob*.dat and others
        // that do not.
        const std::pair<const char*, size_t> files[] = {
            {"a.txt", 5000},     {"empty", 0},          {"glob1.dat", 100},
            {"glob2.dat", 2000}, {"other.txt", 10},     {"big.bin", 3 * 1024 * 1024 + 7},
            {"sub/c.txt", 4096}, {"sub/deep/d.txt", 1}, {"sub/deep/e f.bin", 70000},
        };
        // Each file has its own seed, from 7 for the first to 15 for the last, so that a mix-up of
        // two files shows in the comparison.
        unsigned seed = 7;
        for (const auto& [name, size] : files) {
            fs::create_directories(fs::path(root_->file(name)).parent_path());
            root_->write(name, vrelt_test::random_bytes(size, seed++));
        }
        // Modes are set explicitly because the server may read the tree under another account,
        // whatever the umask here. The iterator does not visit the top directory itself, so that
        // one follows separately.
        for (const auto& e : fs::recursive_directory_iterator(root_->path()))
            chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
        chmod(root_->path().c_str(), 0755);
        server_ = new vsftpd_server(root_->path());
    }
    static void TearDownTestSuite() {
        // The server goes first, while the directory it serves still exists.
        delete server_;
        delete root_;
    }
    // Runs before each test: a machine without vsftpd skips the tests, while a server that is
    // installed but did not start fails them with its reason.
    void SetUp() override {
        if (!vsftpd_server::available())
            GTEST_SKIP() << "vsftpd is not installed (Debian package vsftpd)";
        ASSERT_TRUE(server_->ok()) << server_->problem();
    }

    process_result run(std::vector<std::string> args) {
        process_options o = test_ca_run_options(work_.path(), std::move(args));
        o.env_set["TZ"] = "UTC";
        o.time_limit = std::chrono::milliseconds(60000);
        return process_run(VRELTSSL_PATH, o);
    }
    // The server's log once it has stopped growing: vsftpd writes a transfer's
    // line after the client may already have finished. Waits two seconds at most.
    static std::string settled_log() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string log = server_->log();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::string again = server_->log();
            // Two equal readings 150 ms apart count as settled. At the deadline the latest reading
            // is returned as it is, so a busy log cannot hold up the test.
            if (again == log || std::chrono::steady_clock::now() >= deadline)
                return again;
            log = std::move(again);
        }
    }
    // Digests, so that a difference does not print megabytes.
    std::string local(const std::string& name) {
        std::optional<std::string> data = work_.read(name);
        return data ? vrelt_test::reference_md5_hex(*data) : "<missing>";
    }
    std::string served(const std::string& name) {
        return vrelt_test::reference_md5_hex(root_->read(name).value_or("<none>"));
    }

    static scoped_temp_dir* root_;
    static vsftpd_server* server_;
    scoped_temp_dir work_;
};

scoped_temp_dir* FtpRealServers::root_ = nullptr;
vsftpd_server* FtpRealServers::server_ = nullptr;

TEST_F(FtpRealServers, OneFilePassiveAndActive) {
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active (the default)");
        // Active mode is what the program uses without an option, so only the passive pass adds
        // one.
        auto with_mode = [&](std::vector<std::string> args) {
            if (passive)
                args.insert(args.begin(), "--passive-ftp");
            return args;
        };
        process_result r = run(with_mode({"-q", "-O", "big.out", server_->url("/big.bin")}));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(local("big.out"), served("big.bin"));
        // No byte arrives for this file, yet it has to be created: a missing one would give
        // "<missing>" here.
        r = run(with_mode({"-q", server_->url("/empty")}));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(local("empty"), served("empty"));
    }
}

TEST_F(FtpRealServers, GlobFetchesTheMatchingFiles) {
    process_result r = run({"-q", "--passive-ftp", server_->url("/glob*.dat")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(local("glob1.dat"), served("glob1.dat"));
    EXPECT_EQ(local("glob2.dat"), served("glob2.dat"));
    // other.txt lies in the same directory and is in its listing, so only the pattern keeps it
    // out. The listing itself must not stay behind either.
    EXPECT_FALSE(fs::exists(work_.file("other.txt")));
    EXPECT_FALSE(fs::exists(work_.file(".listing")));
}

TEST_F(FtpRealServers, DirectoryIndex) {
    process_result r = run({"-q", "--passive-ftp", server_->url("/sub/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string index = work_.read("index.html").value_or("");
    // The program builds this page from the listing: the size of c.txt, 4096, appears with a
    // grouping mark, and the directory's link ends in a slash.
    EXPECT_NE(index.find(">c.txt</a>  (4,096 bytes)"), std::string::npos) << index;
    EXPECT_NE(index.find("/sub/deep/\">deep/</a>"), std::string::npos) << index;
}

TEST_F(FtpRealServers, RecursiveTreeIsCopiedByteForByte) {
    process_result r = run({"-q", "--passive-ftp", "-r", "-nH", server_->url("/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Equality works both ways: a missing or damaged file fails, and so does an extra one, such as
    // a listing left behind.
    EXPECT_EQ(tree_of(work_.path()), tree_of(root_->path()));
}

TEST_F(FtpRealServers, MirrorTwiceFetchesNothingTheSecondTime) {
    process_result r = run({"-nv", "-m", "-nH", server_->url("/sub/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Has to be settled before the second run, because its length marks where that run's lines
    // begin. A late line of the first run would otherwise count as a download of the second.
    const std::string first = settled_log();
    EXPECT_EQ(local("sub/deep/e f.bin"), served("sub/deep/e f.bin"));
    struct stat st;
    ASSERT_EQ(stat(work_.file("sub/c.txt").c_str(), &st), 0);
    struct stat remote;
    ASSERT_EQ(stat(root_->file("sub/c.txt").c_str(), &remote), 0);
    // The division drops the seconds, which the listing does not show: 125 becomes 2 * 60 = 120.
    EXPECT_EQ(st.st_mtime, remote.st_mtime / 60 * 60) << "the listing's minute";

    r = run({"-nv", "-m", "-nH", server_->url("/sub/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string second = settled_log().substr(first.size());
    EXPECT_EQ(count_of(second, "OK DOWNLOAD"), 0u) << second;
}

TEST_F(FtpRealServers, ContinuesATruncatedFile) {
    const std::string whole = root_->read("big.bin").value_or("");
    // The local part is a true beginning of the file, so 2,145,735 bytes remain. The digests agree
    // only if those are appended at exactly that offset.
    work_.write("big.bin", whole.substr(0, 1000000));
    process_result r = run({"-q", "-c", server_->url("/big.bin")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(local("big.bin"), served("big.bin"));
}

TEST_F(FtpRealServers, MissingFileFailsWithStatusOne) {
    process_result r = run({"-q", "--passive-ftp", server_->url("/nothing-here")});
    EXPECT_EQ(r.exit_status, 1);
    // A failed fetch must not leave an empty file under the name.
    EXPECT_FALSE(fs::exists(work_.file("nothing-here")));
}

TEST(PureFtpd, UserAndPasswordFromNetrc) {
    if (!pureftpd_server::available())
        GTEST_SKIP() << "pure-ftpd is not installed (Debian package pure-ftpd)";
    // Declared before the server and therefore destroyed after it, so the directory outlives the
    // process that serves it.
    scoped_temp_dir root;
    root.write("secret.bin", vrelt_test::random_bytes(12345, 3));
    chmod(root.path().c_str(), 0755);
    chmod(root.file("secret.bin").c_str(), 0644);
    pureftpd_server server(root.path(), "tester", "s3cret");
    ASSERT_TRUE(server.ok()) << server.problem();
    scoped_temp_dir work;
    // The URL names no user, so the login can only come from this entry, whose machine name has to
    // match the host as the URL writes it.
    work.write(".netrc", "machine 127.0.0.1 login tester password s3cret\n");
    chmod(work.file(".netrc").c_str(), 0600);
    process_options o =
        test_ca_run_options(work.path(), {"-q", "--passive-ftp", server.url("/secret.bin")});
    process_result r = process_run(VRELTSSL_PATH, o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(work.read("secret.bin") == root.read("secret.bin"));
}

} // namespace
