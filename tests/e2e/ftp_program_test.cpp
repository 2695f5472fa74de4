// The built program against hostile and unusual FTP servers (the scripted
// fixture): each bad input is skipped with its message or fails with status
// 1, other entries are still fetched, nothing is written outside the tree and
// no command the URL did not name is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture_ftp.h"
#include "process.h"
#include "test_data.h"

using namespace vrelt_test;

namespace {

// Each test scripts an ftp_fixture, runs the program against it and then compares the exit status,
// the messages on standard error, the commands the server got and the files in dir_. The framework
// makes a new object for each test, so dir_ starts fresh there, but the loops inside a test share
// it and have to clear what an earlier pass left.
class FtpProgram : public ::testing::Test {
  protected:
    // The common options go in front, so that a test can override one by giving it again: "-t 1"
    // followed by a test's own "-t 3" makes three tries.
    process_options options(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-t", "1", "-T", "10", "--passive-ftp"});
        return dir_.options(std::move(args));
    }
    // Enough for tests that run VRELTSSL_PATH with at most a file size limit. A test that needs
    // another program or ignored signals fills in process_options and calls process_run itself.
    process_result run(std::vector<std::string> args,
                       std::optional<long long> file_size_limit = std::nullopt) const {
        process_options o = options(std::move(args));
        o.file_size_limit = file_size_limit;
        return process_run(VRELTSSL_PATH, o);
    }
    program_sandbox dir_;
};

TEST_F(FtpProgram, LineBreakInTheUrlSendsNothing) {
    ftp_fixture server;
    server.add(anonymous_unix_login());
    // Decoded, the path is "a", CR LF, "DELE b". Put into a command as it stands, it would end
    // that command's line and make DELE b a command of its own.
    process_result r = run({server.url("/a%0D%0ADELE%20b")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("CR, LF or NUL in the URL cannot be sent to an FTP server."),
              std::string::npos)
        << r.err;
    // No connection at all, which is stricter than no DELE: the URL has to be refused before the
    // server is contacted.
    EXPECT_EQ(server.connection_count(), 0);
}

TEST_F(FtpProgram, EndlessReplyFails) {
    ftp_fixture server;
    // The "220-" lines continue one reply, which only the last line, "220 " with a blank,
    // completes. That is over 5,000,000 characters of greeting, well formed to the end, so the
    // error can only come from a bound the program puts on a reply.
    std::vector<std::string> lines(5000, "220-" + std::string(1000, 'x'));
    lines.push_back("220 Ready.");
    server.add(ftp_script().greeting(lines));
    process_result r = run({server.url("/f")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Error in server response, closing control connection."),
              std::string::npos)
        << r.err;
}

TEST_F(FtpProgram, HugeSkeySequenceIsRefused) {
    ftp_fixture server;
    // The number in an S/KEY challenge says how often the client has to apply the hash, so
    // answering this one would cost two billion rounds.
    server.add(ftp_script().on("USER anonymous", {"331 s/key 2000000000 seed"}));
    process_result r = run({server.url("/f")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("The server refuses login."), std::string::npos) << r.err;
    // The dialogue ends at USER: neither a computed answer nor the plain password is sent after
    // the challenge.
    EXPECT_TRUE(server.dialogue_is("USER anonymous"));
}

// A server that ends every try with 226 short of the announced size and
// refuses REST: the file is given up with status 1, never reported saved.
TEST_F(FtpProgram, ShortTransferThatCannotBeContinuedIsGivenUp) {
    ftp_fixture server;
    ftp_script script = anonymous_unix_login();
    // One pass for each of the three tries. Only the later ones begin with REST, because the first
    // has nothing to continue from.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            script.on("PASV", {}).on("REST 1000", {"502 No REST here."});
        else
            script.on("PASV", {});
        // The server announces 5,000,000 bytes and sends 1000. With REST refused, later tries get
        // the same first 1000 bytes again, so the position stays at 1000: the third try asks for
        // REST 1000, not REST 2000, and the final message counts 1,000 bytes.
        script.on("RETR big", {"150 Opening BINARY mode data connection (5000000 bytes)."},
                  ftp_data::send(std::string(1000, 'x')), {"226 Transfer complete."});
    }
    server.add(script);
    process_result r = run({"-t", "3", server.url("/big")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Transfer ended short: 1,000 of 5,000,000 bytes."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Giving up."), std::string::npos) << r.err;
    // The login appears once, so all three tries have to run over the same control connection.
    EXPECT_TRUE(server.dialogue_is(R"(
        USER anonymous
        PASS -qzax@
        SYST
        PWD
        TYPE I
        PASV
        RETR big
        PASV
        REST 1000
        RETR big
        PASV
        REST 1000
        RETR big)"));
}

// An empty directory under -r is a success with nothing to fetch.
TEST_F(FtpProgram, EmptyDirectoryUnderRecursionFetchesNothing) {
    ftp_fixture server;
    // "total 0" is the heading that ls prints, not an entry, so the listing has text in it and
    // still yields no files.
    server.add(anonymous_unix_login()
                   .on("CWD /empty", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."}, ftp_data::send("total 0\r\n"), {"226 Done."}));
    process_result r = run({"-r", "-nH", server.url("/empty/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
    EXPECT_TRUE(server.dialogue_is(R"(
        USER anonymous
        PASS -qzax@
        SYST
        PWD
        TYPE I
        CWD /empty
        PASV
        LIST)"));
    // is_empty throws for a path that does not exist, so this also requires that the local
    // directory was made.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/work/empty"));
}

TEST_F(FtpProgram, HostileTreeStaysInside) {
    ftp_fixture server;
    // Each entry tries something else: two directory names that climb out of the tree, a size
    // beyond 64 bits with a year far ahead, a file name that climbs out with a year before 1970,
    // and a link to a system file. "big" and "ok" have harmless names and must still arrive, "big"
    // in spite of its impossible size and date.
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("drwxr-xr-x 2 u g 512 Jan  5  2001 ..\r\n"
                                      "drwxr-xr-x 2 u g 512 Jan  5  2001 ../../out\r\n"
                                      "-rw-r--r-- 1 u g 9999999999999999999999 Jan 5 3900 big\r\n"
                                      "-rw-r--r-- 1 u g 3 Jan  5  1900 ../../x\r\n"
                                      "-rw-r--r-- 1 u g 2 Jan  5  2001 ok\r\n"
                                      "lrwxrwxrwx 1 u g 2 Jan  5  2001 link -> /etc/passwd\r\n"),
                       {"226 Done."})
                   .on("PASV", {})
                   .on("RETR big", {"150 Here."}, ftp_data::send("b"), {"226 Done."})
                   .on("PASV", {})
                   .on("RETR ok", {"150 Here."}, ftp_data::send("ok"), {"226 Done."}));
    process_result r = run({"-r", "-nH", "-v", server.url("/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(dir_.read("work/ok"), "ok");
    EXPECT_EQ(dir_.read("work/big"), "b");
    EXPECT_NE(r.err.find("Skipping listing entry with unsafe name `../../x'."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Symlinks not supported, skipping symlink `link'."), std::string::npos);
    std::vector<std::string> everything;
    // The walk starts at the directory above work, so that a file written beside work is found as
    // well. The order of a directory iterator is unspecified, hence the sort before comparing with
    // the exact list.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
        everything.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"etc", "home", "work", "work/big", "work/ok"}));
    std::vector<std::string> sent = server.commands();
    // rfind with position 0 tests for a prefix. Commands other than RETR pass, and a RETR passes
    // only for one of the two harmless names.
    for (const std::string& c : sent)
        EXPECT_TRUE(c.rfind("RETR ", 0) != 0 || c == "RETR big" || c == "RETR ok") << c;
}

// A file of the user's where the tree needs a directory stays; the document
// below it fails as a document that cannot be written.
TEST_F(FtpProgram, UsersFileWhereADirectoryIsNeededStays) {
    // With -x and -nH the document belongs at work/sub/f.txt, so this file occupies the name of
    // the directory it needs.
    dir_.write("work/sub", "mine");
    ftp_fixture server;
    // On the server sub is a real directory and the file can be fetched, which leaves the local
    // side as the only cause of failure.
    server.add(anonymous_unix_login()
                   .on("CWD /sub", {"250 Here."})
                   .on("PASV", {})
                   .on("RETR f.txt", {"150 Here."}, ftp_data::send("data"), {"226 Done."}));
    process_result r = run({"-x", "-nH", server.url("/sub/f.txt")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(dir_.read("work/sub"), "mine");
    // Two messages are expected for the one obstacle: this one names the directory that could not
    // be made, the next one the document that could not be opened below it.
    EXPECT_NE(r.err.find("sub: Not a directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Cannot write to `sub/f.txt' (Not a directory).\n"), std::string::npos)
        << r.err;
}

// A size written with grouping marks ("1,234") says nothing of the size, in
// either listing form: the second -N run goes by the time alone and fetches
// nothing.
TEST_F(FtpProgram, TimeStampingWithAnUnknownListedSizeGoesByTheTime) {
    // The file served really has 1234 bytes. A parser that stopped at the comma would take the
    // size for 1, see a difference from the local 1234 and fetch the file again in the second run.
    const struct {
        const char* what;
        const char* system;
        std::string listing;
    } cases[] = {
        {"NT", "215 Windows_NT", "01-05-01  10:20PM                 1,234 f.txt\r\n"},
        {"Unix", "215 UNIX Type: L8", "-rw-r--r--   1 u  g   1,234 Jan  5  2001 f.txt\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ftp_fixture server;
        // Written out here instead of using anonymous_unix_login(), because the reply to SYST
        // differs between the cases and goes with the form of the listing.
        auto login_and_listing = [&] {
            return ftp_script()
                .on("USER anonymous", {"331 Password please."})
                .on("PASS", {"230 Logged in."})
                .on("SYST", {c.system})
                .on("PWD", {"257 \"/\" is the current directory"})
                .on("TYPE I", {"200 Binary."})
                .on("PASV", {})
                .on("LIST", {"150 Here."}, ftp_data::send(c.listing), {"226 Done."});
        };
        // The first script serves the first run and includes the transfer. The second ends after
        // LIST, as a run that finds its file up to date has nothing more to ask.
        server.add(login_and_listing()
                       .on("PASV", {})
                       .on("RETR f.txt", {"150 Here."}, ftp_data::send(std::string(1234, 'x')),
                           {"226 Done."}));
        server.add(login_and_listing());
        // Both runs work in the same directory, so the second compares the listing with the file
        // that the first one saved.
        for (int run_number = 1; run_number <= 2; ++run_number) {
            process_result r = run({"-N", "-nH", "-v", server.url("/f.txt")});
            EXPECT_EQ(r.exit_status, 0) << "run " << run_number << ": " << r.err;
        }
        EXPECT_EQ(dir_.read("work/f.txt"), std::string(1234, 'x'));
        std::vector<std::string> retrieved;
        // Connections count from 0, so "0 RETR f.txt" is the first run's transfer. Comparing the
        // whole list also rules out a second RETR on either connection.
        for (const recorded_command& c : server.recorded())
            if (c.text.starts_with("RETR"))
                retrieved.push_back(std::to_string(c.connection) + " " + c.text);
        EXPECT_EQ(retrieved, std::vector<std::string>{"0 RETR f.txt"});
        // The next case needs a first run without a local file; otherwise that run could find
        // f.txt up to date and fetch nothing.
        std::filesystem::remove(dir_.file("work/f.txt"));
    }
}

// A pattern that matches nothing retrieves nothing: a URL not retrieved, as a
// missing file is, and said even without -v.
TEST_F(FtpProgram, PatternWithoutAMatchFails) {
    ftp_fixture server;
    // The listing is good and not empty, so the failure can only come from the pattern. LIST is
    // sent without the pattern: the program matches the names itself.
    server.add(anonymous_unix_login()
                   .on("CWD /pub", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rw-r--r-- 1 u g 3 Jan  5  2001 a.tar\r\n"), {"226 Done."}));
    process_result r = run({"-nv", "-nH", server.url("/pub/*.zip")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("No matches on pattern `*.zip'.\n"), std::string::npos) << r.err;
    for (const std::string& c : server.commands())
        EXPECT_FALSE(c.starts_with("RETR")) << c;
}

// Continuing a file leaves its mode as the user had it; one its owner could
// not write gets the owner's write bit alone.
TEST_F(FtpProgram, ContinuedFileKeepsItsMode) {
    // Modes before and after, in octal. 444 gains only 0200 and becomes 644, while 640 shows that
    // nothing is added for group or others.
    const struct {
        const char* before;
        const char* after;
    } cases[] = {{"644", "644"}, {"640", "640"}, {"444", "644"}};
    const std::string file = dir_.file("work/f.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        dir_.write("work/f.bin", "01234");
        // The mode is set after the contents are written, since a file with mode 444 could not be
        // opened for writing by an ordinary user. Base 8 turns "640" into 0640.
        ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(std::stoi(c.before, nullptr, 8))), 0);
        ftp_fixture server;
        // REST 5 is the length of the local "01234", and the server sends only the rest. A file
        // started afresh would hold "56789" alone.
        server.add(anonymous_unix_login()
                       .on("PASV", {})
                       .on("REST 5", {"350 Restarting at 5."})
                       .on("RETR f.bin", {"150 Here."}, ftp_data::send("56789"), {"226 Done."}));
        process_result r = run({"-c", "-nH", server.url("/f.bin")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(dir_.read("work/f.bin"), "0123456789");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        char mode[8];
        // The mask drops the file type bits from st_mode and keeps the permission and special
        // bits, at most four octal digits, which fit the buffer.
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        EXPECT_STREQ(mode, c.after);
        std::filesystem::remove(file);
    }
}

// A write that fails in the middle of the display ends its line first: the
// message starts a line of its own.
TEST_F(FtpProgram, WriteFailureMessageStartsItsOwnLine) {
    for (const char* program : {VRELTSSL_PATH, VRELTDOT_PATH}) {
        SCOPED_TRACE(program);
        ftp_fixture server;
        server.add(anonymous_unix_login()
                       .on("PASV", {})
                       .on("RETR data.bin", {"150 Here."}, ftp_data::send(std::string(20000, 'd')),
                           {"226 Done."}));
        process_options o = options({"-nH", server.url("/data.bin")});
        o.file_size_limit = 10000;
        // SIGXFSZ by default ends a process that writes past its limit. Ignored, it lets the write
        // return EFBIG, whose text is the "File too large" looked for below.
        o.ignored_signals = {SIGXFSZ};
        process_result r = process_run(program, o);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        // The line break at the front of the expected text is the point of the test: without it a
        // message stuck to the end of the display line would match too.
        EXPECT_NE(r.err.find("\ndata.bin: File too large, closing control connection.\n"),
                  std::string::npos)
            << r.err;
        // The part written by the first program is removed, so that the second also starts without
        // a data.bin.
        std::filesystem::remove(dir_.file("work/data.bin"));
    }
}

// A mirror whose file cannot be written (past the file size limit) keeps
// the part written, names the directory whose remaining files it leaves, goes
// on into the subdirectories and ends with status 1.
TEST_F(FtpProgram, MirrorThatCannotWriteAFileNamesTheDirectoryAndFails) {
    // Against the limit of 1000 bytes only big.bin is too long; small.txt with 5 bytes and
    // sub/c.txt with 2 would both fit.
    const std::string big(5000, 'b');
    const std::string listing = "-rw-r--r-- 1 u g 5000 Jan  5  2001 big.bin\r\n"
                                "-rw-r--r-- 1 u g 5 Jan  5  2001 small.txt\r\n"
                                "drwxr-xr-x 2 u g 512 Jan  5  2001 sub\r\n";
    ftp_fixture server;
    // This connection ends with the transfer that fails. The program goes on over a new one, which
    // is why the subdirectory has a script with a login of its own, added second.
    server.add(anonymous_unix_login()
                   .on("CWD /pub", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."}, ftp_data::send(listing), {"226 Done."})
                   .on("PASV", {})
                   .on("RETR big.bin", {"150 Here."}, ftp_data::send(big), {"226 Done."}));
    server.add(anonymous_unix_login()
                   .on("CWD /pub/sub", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rw-r--r-- 1 u g 2 Jan  5  2001 c.txt\r\n"), {"226 Done."})
                   .on("PASV", {})
                   .on("RETR c.txt", {"150 Here."}, ftp_data::send("cc"), {"226 Done."}));
    process_options o =
        dir_.options({"-t", "1", "-T", "10", "--passive-ftp", "-m", "-nH", server.url("/pub/")});
    o.file_size_limit = 1000;
    process_result r = process_run(VRELTSSL_PATH, o);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("Not retrieving the remaining files of `" + server.url("/pub/") +
                         "': a file could not be written.\n"),
              std::string::npos)
        << r.err;
    // Exactly the 1000 bytes that the limit let through.
    EXPECT_EQ(dir_.read("work/pub/big.bin"), big.substr(0, 1000));
    // small.txt would have fitted within the limit, so its absence shows that the rest of the
    // directory was left out and not that a second write failed.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/work/pub/small.txt"));
    EXPECT_EQ(dir_.read("work/pub/sub/c.txt"), "cc");
    for (const std::string& c : server.commands())
        EXPECT_NE(c, "RETR small.txt");
}

// With -c a local file longer than the server's is neither complete nor
// continued, whether the listing or the reply to RETR gives the whole size:
// it stays as it is, and the run ends with status 1. Equal sizes are
// complete, as before.
TEST_F(FtpProgram, ContinueRefusesALongerLocalFile) {
    const std::string longer(1000, 'x'), as_long(600, 'x');
    // A server that accepts the offset, names 600 bytes as the whole size in its 150 reply and
    // sends no data. After REST 600 nothing is missing and the file is complete; after REST 1000
    // the local file is the longer one.
    auto retr_after_rest = [](int64_t offset) {
        return anonymous_unix_login()
            .on("PASV", {})
            .on("REST " + std::to_string(offset), {"350 Restarting."})
            .on("RETR c.bin", {"150 Opening BINARY mode data connection for c.bin (600 bytes)."},
                ftp_data::send(""), {"226 Done."});
    };
    // When the listing gives the size, the script stops after LIST: the program knows enough to
    // refuse before it asks for a transfer.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string local;
        ftp_script script;
        int status;
    } cases[] = {
        {"the reply to RETR gives the size", {"-c"}, longer, retr_after_rest(1000), 1},
        {"the listing gives the size",
         {"-c", "-N"},
         longer,
         anonymous_unix_login()
             .on("PASV", {})
             .on("LIST", {"150 Here."},
                 ftp_data::send("-rw-r--r-- 1 u g 600 Jan  5  2001 c.bin\r\n"), {"226 Done."}),
         1},
        {"equal sizes", {"-c"}, as_long, retr_after_rest(600), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("work/c.bin", c.local);
        ftp_fixture server;
        server.add(c.script);
        std::vector<std::string> args = c.args;
        args.push_back(server.url("/c.bin"));
        process_result r = run(args);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        // Compares two truth values, so the message must be there in the cases with status 1 and
        // must be absent for equal sizes.
        EXPECT_EQ(r.err.find("c.bin: The local file is longer than the remote file; refusing to "
                             "continue.\n") != std::string::npos,
                  c.status == 1)
            << r.err;
        EXPECT_EQ(dir_.read("work/c.bin"), c.local);
        const std::vector<std::string> sent = server.commands();
        // The expected number of RETR commands is read off the script: 1 if its last exchange is
        // the RETR, 0 for the one that ends with LIST.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "RETR c.bin"),
                  c.script.exchanges.back().expect == "RETR c.bin" ? 1 : 0);
    }
}

// The listing that a time-stamping run reads goes to a file of its own,
// removed after use: a .listing of the user's beside the file is neither
// written nor removed. Kept listings (-nr) are .listing itself, as asked.
TEST_F(FtpProgram, UsersListingSurvivesUnlessListingsAreKept) {
    const std::string listing = "-rw-r--r-- 1 u g 4 Jan  5  2001 c.bin\r\n";
    // listing_after is what .listing must hold at the end: the user's "notes" if listings are
    // removed, the server's text byte for byte if they are kept.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string listing_after;
    } cases[] = {
        {"listings removed", {"-N"}, "notes\n"},
        {"listings kept", {"-N", "-nr"}, listing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A c.bin left by the case before could count as up to date under -N and not be fetched.
        // In the first pass there is none, and remove then just returns false.
        std::filesystem::remove(dir_.file("work/c.bin"));
        dir_.write("work/.listing", "notes\n");
        ftp_fixture server;
        server.add(
            anonymous_unix_login()
                .on("CWD /pub", {"250 OK"})
                .on("PASV", {})
                .on("LIST", {"150 Here."}, ftp_data::send(listing), {"226 Done."})
                .on("PASV", {})
                .on("RETR c.bin", {"150 Here (4 bytes)."}, ftp_data::send("data"), {"226 Done."}));
        std::vector<std::string> args = c.args;
        args.push_back(server.url("/pub/c.bin"));
        process_result r = run(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(dir_.read("work/c.bin"), "data");
        EXPECT_EQ(dir_.read("work/.listing"), c.listing_after);
        // The exact list of names shows that the separate listing file is gone after the run.
        EXPECT_EQ(directory_names(dir_.file("work")),
                  (std::vector<std::string>{".listing", "c.bin"}));
    }
}

// A time-stamping update over FTP replaces the saved copy only when the new
// one is whole: a write past the file size limit leaves the old copy as it
// was (its mode and time too), with nothing beside it, and status 1.
TEST_F(FtpProgram, UpdateKeepsTheSavedCopyUntilTheNewOneIsWhole) {
    // The two copies differ in length and contents, so neither can pass for the other. The limit
    // of 10000 lies between them: above the old 5000 bytes and below the new 20000.
    const std::string old_copy = random_bytes(5000, 31);
    const std::string body = random_bytes(20000, 32);
    // The local copy is about a year older than the listed date, which makes -N fetch the new one.
    const time_t local_time = 946684800, listed_time = 978652800; // 2000-01-01, 2001-01-05
    const struct {
        const char* name;
        std::optional<long long> file_size_limit;
    } cases[] = {{"whole", std::nullopt}, {"past the file size limit", 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("work/c.bin", old_copy);
        // Mode and time are set to values that a newly written file would hardly have, so a
        // replaced or touched copy would show. The time comes last because writing the file
        // changes it.
        ASSERT_EQ(chmod(dir_.file("work/c.bin").c_str(), 0640), 0);
        const struct timespec times[2] = {{local_time, 0}, {local_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir_.file("work/c.bin").c_str(), times, 0), 0);
        ftp_fixture server;
        server.add(anonymous_unix_login()
                       .on("PASV", {})
                       .on("LIST", {"150 Here."},
                           ftp_data::send("-rw-r--r-- 1 u g 20000 Jan  5  2001 c.bin\r\n"),
                           {"226 Done."})
                       .on("PASV", {})
                       .on("RETR c.bin", {"150 Here (20000 bytes)."}, ftp_data::send(body),
                           {"226 Done."}));
        process_result r = run({"-N", server.url("/c.bin")}, c.file_size_limit);
        // Checked before the cases part: whether the update succeeds or fails, no temporary file
        // may remain beside c.bin.
        EXPECT_EQ(directory_names(dir_.file("work")), std::vector<std::string>{"c.bin"});
        struct stat st;
        ASSERT_EQ(stat(dir_.file("work/c.bin").c_str(), &st), 0);
        // Without a limit the new copy takes the name and carries the date from the listing.
        if (!c.file_size_limit) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_TRUE(dir_.read("work/c.bin") == body);
            EXPECT_EQ(st.st_mtime, listed_time);
            continue;
        }
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("c.bin: File too large, closing control connection.\n"),
                  std::string::npos)
            << r.err;
        // Compared inside EXPECT_TRUE, so that a failure does not print thousands of random bytes.
        EXPECT_TRUE(dir_.read("work/c.bin") == old_copy);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtime, local_time);
    }
}

} // namespace
