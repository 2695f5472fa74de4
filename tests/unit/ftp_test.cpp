// The FTP client against the scripted fixture: each case checks the whole
// command dialogue against a transcript, and the files the retrieval left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixture_ftp.h"
#include "ftp.h"
#include "log_capture.h"
#include "netrc.h"
#include "options.h"
#include "run-state.h"
#include "process.h"
#include "retr.h"
#include "url.h"

using namespace vrelt_test;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// These are the five commands the tests expect from an anonymous login, in order. The texts that
// tests append are indented differently or not at all, so the comparison in the fixture can't
// depend on leading blanks.
constexpr const char* login_dialogue = R"(
    USER anonymous
    PASS -qzax@
    SYST
    PWD
    TYPE I)";

// The client works from process-wide state: opt, run, retrieval_count, the sleeper, and the lists
// of downloaded files and netrc entries. SetUp and TearDown bring that state back to a known point
// around each test, so a test may change options freely, but has to do so before it calls fetch().
class FtpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // The defaults go in first and the test settings on top of them. The other way round, the
        // defaults could overwrite the settings below.
        options_set_defaults();
        opt.verbose = 0;
        opt.quiet = 1;
        opt.timeout = 10;
        // One try is the baseline: a failed or short transfer then shows up in the status at once.
        // Tests about continuing a transfer raise this to 2 or 3 themselves.
        opt.tries = 1;
        opt.netrc = 0;
        opt.passiveftp = 1;
        retrieval_count = 0;
        // A sleeper that does nothing lets tests with several tries run without real pauses
        // between them. TearDown sets an empty function again, so the replacement does not outlive
        // the test.
        retr_set_sleeper([](int) {});
    }
    void TearDown() override {
        retr_set_sleeper({});
        // Only a test that writes to an output document opens this stream. The pointer is cleared
        // after the close because run outlives the test, and the next TearDown would otherwise
        // close the same stream again.
        if (run.output_document_stream)
            std::fclose(run.output_document_stream);
        run.output_document_stream = nullptr;
        downloaded_files_free();
        netrc_list_free();
    }
    // Runs one retrieval and returns its result. The URL check is an EXPECT because ASSERT macros
    // return without a value and so can't be used in a function that returns one. The request only
    // points at the local URL record, which lives until ftp_retrieve() has returned. Whether the
    // request is recursive is read from opt at the time of the call.
    retrieval_result fetch(const std::string& url, bool on_user_site = true) {
        url_record u;
        EXPECT_EQ(parseurl(url, u, false), URLOK);
        retrieval_request request;
        request.url = &u;
        request.recursive = opt.recursive != 0;
        request.on_user_site = on_user_site;
        return ftp_retrieve(request);
    }
    // An empty optional never compares equal to a string, so a check such as file("f") against
    // "abc" also fails when there is no content to return, with no separate existence check.
    std::optional<std::string> file(const std::string& name) const { return work_.read(name); }
    // The login dialogue followed by `rest`.
    static std::string dialogue(std::string rest) {
        // A raw string that starts on its own line brings a leading newline, while a plain one
        // such as "PASV\nLIST" does not. Dropping that one newline lets both forms join the login
        // part with exactly one line break.
        if (!rest.empty() && rest[0] == '\n')
            rest.erase(0, 1);
        // The parentheses matter: they make the first addition produce a std::string. Without
        // them, two character pointers would be added, which does not compile.
        return login_dialogue + ("\n" + rest);
    }

    // As a member it is destroyed after TearDown has run, so the output stream is already closed
    // when the directory object goes away.
    scoped_work_dir work_;
};

TEST_F(FtpClient, PassiveModeConnectsToTheControlPeer) {
    ftp_fixture server;
    // The reply names another address: the client must use the control
    // connection's peer with the announced port.
    server.add(anonymous_unix_login()
                   .on("CWD /pub", {"250 OK"})
                   .on("PASV", {"227 Entering Passive Mode (127,0,0,2,{pasv_port})."})
                   .on("RETR file.txt", {"150 Opening (10 bytes)."}, ftp_data::send("0123456789"),
                       {"226 Done."}));
    retrieval_result r = fetch(server.url("/pub/file.txt"));
    EXPECT_EQ(r.status, RC_RETRIEVAL_OK);
    // Only the one bit is compared, so other flags may be set as well without failing the test.
    EXPECT_EQ(r.flags & DOC_RETRIEVED, DOC_RETRIEVED);
    EXPECT_EQ(r.local_file, "file.txt");
    EXPECT_EQ(file("file.txt"), "0123456789");
    EXPECT_TRUE(server.dialogue_is(dialogue(R"(
        CWD /pub
        PASV
        RETR file.txt)")));
}

TEST_F(FtpClient, RefusedPasvFallsBackToPort) {
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {"502 No passive mode here."})
                   .on("PORT 127,0,0,1,", {"200 PORT OK."})
                   .on("RETR f", {"150 Here."}, ftp_data::send("active"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "active");
    // The last two numbers of the PORT command encode a port picked at run time, so the whole
    // dialogue can't be written down in advance. The commands are looked at one by one instead,
    // and PORT only by its prefix.
    std::vector<std::string> sent = server.commands();
    // Five login commands plus PASV, PORT and RETR make eight. This has to be an ASSERT, because
    // the lines below index up to 7 and would read past the end of a shorter vector.
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[5], "PASV");
    EXPECT_EQ(sent[6].rfind("PORT 127,0,0,1,", 0), 0u);
    EXPECT_EQ(sent[7], "RETR f");
}

TEST_F(FtpClient, BrokenTransferIsContinuedOnTheSameConnection) {
    // The second try is what allows the REST. The first RETR stops after 4 of the 10 bytes and
    // ends with 426, so the next one asks for offset 4 and receives the remaining 6. The single
    // script and the single login in the expected dialogue show that the control connection is
    // kept.
    opt.tries = 2;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here (10 bytes)."},
                       ftp_data::send("0123456789").stop_after(4), {"426 Transfer aborted."})
                   .on("PASV", {})
                   .on("REST 4", {"350 Restarting at 4."})
                   .on("RETR f", {"150 Here (6 bytes)."}, ftp_data::send("456789"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "0123456789");
    EXPECT_TRUE(server.dialogue_is(dialogue(R"(
        PASV
        RETR f
        PASV
        REST 4
        RETR f)")));
}

// A binary transfer that ends with 226 short of the size announced for it is
// continued with REST until the file is whole, whichever way the server
// announces the size after REST.
TEST_F(FtpClient, ShortTransferIsContinuedUntilWhole) {
    // The listing gives f a size of 10. Rows with the path "/f*" need a LIST to resolve the
    // pattern, so the client knows a size from there even when the 150 reply states none.
    const std::string listing = "-rw-r--r-- 1 u g 10 Jan  5  2001 f\r\n";
    // Each row has its own script and the commands expected after the login. The text in what only
    // labels a failure through SCOPED_TRACE.
    struct row {
        const char* what;
        const char* path;
        ftp_script script;
        const char* dialogue;
    } rows[] = {
        {"the reply after REST announces what is left", "/f",
         anonymous_unix_login()
             .on("PASV", {})
             .on("RETR f", {"150 Here (10 bytes)."}, ftp_data::send("0123"), {"226 Done."})
             .on("PASV", {})
             .on("REST 4", {"350 Restarting at 4."})
             .on("RETR f", {"150 Here (6 bytes)."}, ftp_data::send("456789"), {"226 Done."}),
         "PASV\nRETR f\nPASV\nREST 4\nRETR f"},
        {"the reply after REST announces the whole size", "/f",
         anonymous_unix_login()
             .on("PASV", {})
             .on("RETR f", {"150 Here (10 bytes)."}, ftp_data::send("0123"), {"226 Done."})
             .on("PASV", {})
             .on("REST 4", {"350 Restarting at 4."})
             .on("RETR f", {"150 Here (10 bytes)."}, ftp_data::send("456789"), {"226 Done."}),
         "PASV\nRETR f\nPASV\nREST 4\nRETR f"},
        // The second try reaches the 6 bytes it announced but not the 10 of
        // the file.
        {"the continued try is short as well", "/f",
         anonymous_unix_login()
             .on("PASV", {})
             .on("RETR f", {"150 Here (10 bytes)."}, ftp_data::send("0123"), {"226 Done."})
             .on("PASV", {})
             .on("REST 4", {"350 Restarting at 4."})
             .on("RETR f", {"150 Here (6 bytes)."}, ftp_data::send("45"), {"226 Done."})
             .on("PASV", {})
             .on("REST 6", {"350 Restarting at 6."})
             .on("RETR f", {"150 Here (4 bytes)."}, ftp_data::send("6789"), {"226 Done."}),
         "PASV\nRETR f\nPASV\nREST 4\nRETR f\nPASV\nREST 6\nRETR f"},
        {"only the listing has the size", "/f*",
         anonymous_unix_login()
             .on("PASV", {})
             .on("LIST", {"150 Here."}, ftp_data::send(listing), {"226 Done."})
             .on("PASV", {})
             .on("RETR f", {"150 Here."}, ftp_data::send("0123"), {"226 Done."})
             .on("PASV", {})
             .on("REST 4", {"350 Restarting at 4."})
             .on("RETR f", {"150 Here."}, ftp_data::send("456789"), {"226 Done."}),
         "PASV\nLIST\nPASV\nRETR f\nPASV\nREST 4\nRETR f"},
        {"the file grew since the listing", "/f*",
         anonymous_unix_login()
             .on("PASV", {})
             .on("LIST", {"150 Here."}, ftp_data::send("-rw-r--r-- 1 u g 4 Jan  5  2001 f\r\n"),
                 {"226 Done."})
             .on("PASV", {})
             .on("RETR f", {"150 Here (10 bytes)."}, ftp_data::send("0123"), {"226 Done."})
             .on("PASV", {})
             .on("REST 4", {"350 Restarting at 4."})
             .on("RETR f", {"150 Here (6 bytes)."}, ftp_data::send("456789"), {"226 Done."}),
         "PASV\nLIST\nPASV\nRETR f\nPASV\nREST 4\nRETR f"},
    };
    // Three tries are needed by the row whose continued try is short as well: it holds 4 bytes
    // after the first RETR, 6 after the second and 10 after the third. The other rows finish in
    // two.
    opt.tries = 3;
    opt.quiet = 0;
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        log_capture log;
        ftp_fixture server;
        server.add(r.script);
        EXPECT_EQ(fetch(server.url(r.path)).status, RC_RETRIEVAL_OK);
        EXPECT_EQ(file("f"), "0123456789");
        EXPECT_TRUE(server.dialogue_is(dialogue(r.dialogue)));
        // Each row's first try delivers 4 bytes of a 10-byte file, so the same message fits them
        // all. In the row where the file grew, the listing says 4 but the 150 reply says 10, so
        // the message also proves that the reply's figure was used.
        EXPECT_NE(log.text().find("Transfer ended short: 4 of 10 bytes.\n"), std::string::npos)
            << log.text();
        // Each row must start without the file. With the default naming an existing f is left
        // alone and the download gets a numbered name, so the next row would check the wrong file.
        std::filesystem::remove(work_.file("f"));
    }
}

// What the server announces for a transfer from byte 0 is fresher than the
// listing: a file that shrank since is whole at its new size.
TEST_F(FtpClient, FileThatShrankSinceTheListingIsWhole) {
    ftp_fixture server;
    server.add(
        anonymous_unix_login()
            .on("PASV", {})
            .on("LIST", {"150 Here."}, ftp_data::send("-rw-r--r-- 1 u g 10 Jan  5  2001 f\r\n"),
                {"226 Done."})
            .on("PASV", {})
            .on("RETR f", {"150 Here (8 bytes)."}, ftp_data::send("01234567"), {"226 Done."}));
    // With a single try allowed, judging the 8 received bytes against the listed 10 would leave no
    // try to continue with, and the status could not be OK.
    EXPECT_EQ(fetch(server.url("/f*")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "01234567");
    EXPECT_TRUE(server.dialogue_is(dialogue("PASV\nLIST\nPASV\nRETR f")));
}

// In ASCII mode line ends change the count: the announced size proves nothing.
TEST_F(FtpClient, AsciiTransferShorterThanAnnouncedIsKept) {
    ftp_fixture server;
    // The login is spelled out here because the URL's ";type=a" makes the client send TYPE A,
    // while the shared login dialogue has TYPE I. The transfer brings 4 bytes where 10 were
    // announced, and must still count as complete within the one try.
    server.add(
        ftp_script()
            .on("USER anonymous", {"331 Password please."})
            .on("PASS", {"230 Logged in."})
            .on("SYST", {"215 UNIX Type: L8"})
            .on("PWD", {"257 \"/\" is the current directory"})
            .on("TYPE A", {"200 ASCII."})
            .on("PASV", {})
            .on("RETR t", {"150 Here (10 bytes)."}, ftp_data::send("a\nb\n"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/t;type=a")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("t"), "a\nb\n");
}

TEST_F(FtpClient, RefusedRestStartsFromScratch) {
    opt.tries = 2;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here."}, ftp_data::send("0123456789").stop_after(4),
                       {"426 Transfer aborted."})
                   .on("PASV", {})
                   .on("REST 4", {"502 No REST."})
                   .on("RETR f", {"150 Here."}, ftp_data::send("0123456789"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    // After the refused REST the server sends the file from byte 0, so the 4 bytes already on disk
    // have to be discarded. Appending instead would give 14 bytes, starting "01230123".
    EXPECT_EQ(file("f"), "0123456789");
}

TEST_F(FtpClient, RefusedRestWithAlwaysrestKeepsTheFile) {
    opt.alwaysrest = 1;
    work_.write("f", "0123");
    ftp_fixture server;
    server.add(anonymous_unix_login().on("PASV", {}).on("REST 4", {"502 No REST."}));
    // Unlike in the test above, the 4 bytes were there before the run, and alwaysrest asks to
    // continue them. When the server refuses the offset the client gives up: no RETR follows the
    // REST, and the existing content stays untouched.
    EXPECT_EQ(fetch(server.url("/f")).status, RC_CANNOT_CONTINUE);
    EXPECT_EQ(file("f"), "0123");
    EXPECT_TRUE(server.dialogue_is(dialogue("PASV\nREST 4")));
}

TEST_F(FtpClient, RetryDoesNotContinueAFileItDidNotWrite) {
    // A file of that name from elsewhere is rewritten, not continued.
    opt.tries = 2;
    opt.dirstruct = 1; // the name is reused rather than numbered
    opt.addhostdir = 0;
    work_.write("f", "old contents");
    ftp_fixture server;
    // The first connection ends at PASV, before anything is written, and the second script serves
    // the next try. "old contents" is 12 bytes long, so a client that went by the file's size
    // alone would send REST 12 here, which the second script does not have.
    server.add(anonymous_unix_login().on("PASV", {"425 Busy."}).close_after());
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here."}, ftp_data::send("new"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "new");
}

TEST_F(FtpClient, NoLocalFileWhenRetrIsRefused) {
    ftp_fixture server;
    server.add(anonymous_unix_login().on("PASV", {}).on("RETR missing", {"550 No such file."}));
    EXPECT_EQ(fetch(server.url("/missing")).status, RC_NO_SUCH_FILE);
    // The local file may be created only once the server has accepted the RETR. Otherwise a 550
    // would leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(work_.file("missing")));
}

TEST_F(FtpClient, FinalReplyAfterTheDataDecides) {
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here."}, ftp_data::send("abc"), {"451 Local error."}));
    // All three bytes arrive, yet the 451 that follows makes the try a failure, and there is no
    // other try left. The data received so far stays on disk.
    EXPECT_EQ(fetch(server.url("/f")).status, RC_TRIES_EXHAUSTED);
    EXPECT_EQ(file("f"), "abc");
}

TEST_F(FtpClient, GivenUpFileIsNamedInTheNonVerboseMode) {
    log_capture log;
    opt.quiet = 0;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here."}, ftp_data::send("abc"), {"451 Local error."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_TRIES_EXHAUSTED);
    // Byte 3 is the length of "abc". The expected text begins with the blank before "URL:", so
    // whatever the log prints ahead of it on that line is not compared.
    const std::string line =
        " URL: " + server.url("/f") + ": Transfer ended at byte 3. Giving up.\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
}

TEST_F(FtpClient, DownloadTotalCountsOnlyBytesOfThisRun) {
    opt.alwaysrest = 1;
    work_.write("f", "0123");
    // The counters in run add up over the whole process, so they are set to zero for the exact
    // checks below, and the saved copy is put back at the end. The checks in between are EXPECTs,
    // which do not leave the test early and skip that step.
    const run_state saved_run = run;
    run = run_state{};
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("REST 4", {"350 OK."})
                   .on("RETR f", {"150 Here."}, ftp_data::send("456789"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "0123456789");
    // The finished file has 10 bytes, but 4 of them were on disk beforehand. Only the 6 bytes
    // transferred after REST 4 count.
    EXPECT_EQ(run.downloaded, 6u);
    EXPECT_EQ(run.downloaded_files, 1);
    run = saved_run;
}

TEST_F(FtpClient, UrlWithLineBreakSendsNothing) {
    ftp_fixture server;
    server.add(anonymous_unix_login());
    // Decoded, the path holds a carriage return and a line feed followed by "DELE b". Placed in a
    // RETR, that would reach the server as a second command.
    retrieval_result r = fetch(server.url("/a%0D%0ADELE%20b"));
    EXPECT_NE(r.status, RC_RETRIEVAL_OK);
    EXPECT_EQ(r.flags, 0);
    EXPECT_TRUE(server.dialogue_is(""));
    // The URL is refused before any connection is opened, not merely before the RETR is sent.
    EXPECT_EQ(server.connection_count(), 0);
}

TEST_F(FtpClient, OutputDocumentIsTruncatedOnlyByTheRunsFirstRetrieval) {
    opt.outputdocument = work_.file("out");
    work_.write("out", "stale");
    run.output_document_stream = std::fopen(work_.file("out").c_str(), "wb+");
    run.output_document_is_file = 1;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR a", {"150 Here."}, ftp_data::send("first;"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/a")).status, RC_RETRIEVAL_OK);
    // This stands for a run that has already finished one retrieval. With the count still at 0,
    // the second fetch would count as the first and truncate the document, leaving "first;" only
    // once.
    retrieval_count = 1;
    EXPECT_EQ(fetch(server.url("/a")).status, RC_RETRIEVAL_OK);
    // The file is read back by its name, not through this stream, so bytes still in the stream's
    // buffer would be missing from the comparison.
    std::fflush(run.output_document_stream);
    EXPECT_EQ(file("out"), "first;first;");
    EXPECT_FALSE(std::filesystem::exists(work_.file("a")));
}

TEST_F(FtpClient, LyingServerAnnouncesOnlyTheRest) {
    log_capture log;
    opt.debug = 1;
    opt.quiet = 0;
    opt.verbose = 1;
    // Time-stamping makes the client ask for a LIST even though the URL has no pattern, and that
    // is where the full size of 10 comes from. The local copy has 4 bytes, so the sizes differ and
    // the file is still fetched.
    opt.timestamping = 1;
    work_.write("f", "0123");
    opt.alwaysrest = 1;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rw-r--r-- 1 u g 10 Jan  5  2001 f\r\n"), {"226 Done."})
                   .on("PASV", {})
                   .on("REST 4", {"350 OK."})
                   .on("RETR f", {"150 Here (6 bytes)."}, ftp_data::send("456789"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "0123456789");
    EXPECT_NE(log.text().find("Lying FTP server found, adjusting.\n"), std::string::npos);
    // The transfer starts at offset 4 and the reply announces 6 bytes. Set against the listed 10,
    // that 6 has to mean the remainder, since 4 + 6 = 10, and the log shows both figures.
    EXPECT_NE(log.text().find("Length: 10 [6 to go]\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(work_.file(".listing")));
}

TEST_F(FtpClient, HostileListingEntriesAreSkipped) {
    opt.recursive = 1;
    opt.reclevel = 1;
    opt.dirstruct = 1;
    opt.addhostdir = 0;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("CWD /pub", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rw-r--r-- 1 u g 3 Jan  5  2001 ../escape\r\n"
                                      "-rw-r--r-- 1 u g 3 Jan  5  2001 a/b\r\n"
                                      "-rw-r--r-- 1 u g 3 Jan  5  2001 ok\r\n"
                                      "-rw-r--r-- 1 u g 3 Jan  5  2001 x\rDELE y\r\n"),
                       {"226 Done."})
                   .on("PASV", {})
                   .on("RETR ok", {"150 Here."}, ftp_data::send("yes"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/pub/")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("pub/ok"), "yes");
    EXPECT_TRUE(server.dialogue_is(dialogue(R"(
        CWD /pub
        PASV
        LIST
        PASV
        RETR ok)")));
    // Files of this run go below pub/, so "../escape" would have ended up directly in the work
    // directory, which is the place checked here.
    EXPECT_FALSE(std::filesystem::exists(work_.file("escape")));
}

TEST_F(FtpClient, DirectoryIndexAndListingFile) {
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("CWD /pub", {"250 OK"})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rw-r--r-- 1 u g 1234 Jan  5  2001 a.txt\r\n"),
                       {"226 Done."}));
    retrieval_result r = fetch(server.url("/pub/"));
    EXPECT_EQ(r.status, RC_RETRIEVAL_OK);
    EXPECT_EQ(r.local_file, "index.html");
    std::optional<std::string> index = file("index.html");
    // This is an ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(index);
    // The match begins inside the link target, because the part before it may contain the
    // fixture's own host and port. The size 1234 is expected with a thousands separator.
    EXPECT_NE(index->find("/pub/a.txt\">a.txt</a>  (1,234 bytes)"), std::string::npos) << *index;
    EXPECT_FALSE(std::filesystem::exists(work_.file(".listing")));
}

TEST_F(FtpClient, FailedListingIsTheResultOfATimestampedFile) {
    opt.timestamping = 1;
    // Nothing listens on this port, and time-stamping needs the listing before the file. The
    // connection error from that first step must be returned as it is.
    retrieval_result r = fetch("ftp://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/f");
    EXPECT_EQ(r.status, RC_CONNECTION_REFUSED);
}

TEST_F(FtpClient, ListedFileGetsTheListingsTimeAndMode) {
    opt.timestamping = 1;
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("-rwxr-x--- 1 u g 2 Jan  5  2001 run\r\n"), {"226 Done."})
                   .on("PASV", {})
                   .on("RETR run", {"150 Here."}, ftp_data::send("ok"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/run")).status, RC_RETRIEVAL_OK);
    struct stat st;
    ASSERT_EQ(stat(work_.file("run").c_str(), &st), 0);
    // The listed mode rwxr-x--- is 0750. The mask takes away write permission for group and
    // others, which this mode does not have, so 0750 is expected unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~0022u & 0777u);
    struct tm t {};
    localtime_r(&st.st_mtime, &t);
    // Only the year is compared. A time zone may move the listed time by some hours, but from 5
    // January that can't reach another year.
    EXPECT_EQ(t.tm_year + 1900, 2001);
}

// The login settings go to the sites of the URLs the user named, never to
// another one reached by a link or a redirection.
TEST_F(FtpClient, LoginSettingsOnlyForTheUsersSites) {
    opt.login = "me";
    opt.passwd = "secret";
    for (bool on_user_site : {true, false}) {
        const std::string user = on_user_site ? "me" : "anonymous";
        ftp_fixture server;
        // The server answers USER with 230 at once, so no PASS is sent and the shared login
        // dialogue does not fit. The user name alone shows whether the login settings were
        // applied.
        server.add(ftp_script()
                       .on("USER " + user, {"230 Welcome."})
                       .on("SYST", {"215 UNIX Type: L8"})
                       .on("PWD", {"257 \"/\" is the current directory"})
                       .on("TYPE I", {"200 Binary."})
                       .on("PASV", {})
                       .on("RETR f", {"150 Here."}, ftp_data::send("x"), {"226 Done."}));
        EXPECT_EQ(fetch(server.url("/f"), on_user_site).status, RC_RETRIEVAL_OK) << user;
        EXPECT_TRUE(server.dialogue_is("\n    USER " + user + R"(
        SYST
        PWD
        TYPE I
        PASV
        RETR f)"))
            << user;
    }
}

TEST_F(FtpClient, VmsDirectoriesAreRewritten) {
    ftp_fixture server;
    server.add(ftp_script()
                   .on("USER anonymous", {"230 Welcome."})
                   .on("SYST", {"215 VMS system type."})
                   .on("PWD", {"257 \"DISK$USER:[ANON]\" is current directory."})
                   .on("TYPE I", {"200 Binary."})
                   .on("CWD [ANON.pub.x]", {"250 OK"})
                   .on("PASV", {})
                   .on("RETR F.TXT", {"150 Here."}, ftp_data::send("vms"), {"226 Done."}));
    // The URL path is relative to the login directory from the PWD reply. "[ANON]" and "pub/x"
    // become "[ANON.pub.x]" in a single CWD, without the device name in front.
    EXPECT_EQ(fetch(server.url("/pub/x/F.TXT")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("F.TXT"), "vms");
    EXPECT_TRUE(server.dialogue_is(R"(
        USER anonymous
        SYST
        PWD
        TYPE I
        CWD [ANON.pub.x]
        PASV
        RETR F.TXT)"));
}

TEST_F(FtpClient, GlobOnAWindowsNtListing) {
    ftp_fixture server;
    server.add(ftp_script()
                   .on("USER anonymous", {"331 Password please."})
                   .on("PASS", {"230 Logged in."})
                   .on("SYST", {"215 Windows_NT"})
                   .on("PWD", {"257 \"/\" is current directory."})
                   .on("TYPE I", {"200 Binary."})
                   .on("PASV", {})
                   .on("LIST", {"150 Here."},
                       ftp_data::send("01-05-01  10:20PM       <DIR>          pub\r\n"
                                      "12-31-99  12:05AM                    2 a b.txt\r\n"
                                      "12-31-99  12:05AM                    2 c.dat\r\n"),
                       {"226 Done."})
                   .on("PASV", {})
                   .on("RETR a b.txt", {"150 Here."}, ftp_data::send("ab"), {"226 Done."}));
    // The pattern must pick one entry out of three: pub is a directory and c.dat has the wrong
    // ending. The blank inside "a b.txt" belongs to the name and has to survive into both the RETR
    // and the local file.
    EXPECT_EQ(fetch(server.url("/*.txt")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("a b.txt"), "ab");
    EXPECT_FALSE(std::filesystem::exists(work_.file("c.dat")));
}

// Windows NT listings whose columns are not the classic ones: recursion asks
// for the names as listed, and time-stamping finds the entry of a file.
TEST_F(FtpClient, WindowsNtListingsInOtherLayouts) {
    // Two lines have four-digit years, and the last has single blanks between its columns and a
    // size of -1. A parser that relied on fixed column positions would cut the names in the wrong
    // place.
    const std::string listing = "02-03-2004  01:30PM       <DIR>          docs\r\n"
                                "02-03-2004  01:30PM                    5 four.txt\r\n"
                                "02-03-04 01:30PM -1 neg.txt\r\n";
    // Both blocks below need the same login followed by different commands, so each call builds a
    // fresh script.
    auto nt_login = [] {
        return ftp_script()
            .on("USER anonymous", {"331 Password please."})
            .on("PASS", {"230 Logged in."})
            .on("SYST", {"215 Windows_NT"})
            .on("PWD", {"257 \"/\" is current directory."})
            .on("TYPE I", {"200 Binary."});
    };
    {
        SCOPED_TRACE("recursive");
        opt.recursive = 1;
        opt.verbose = 1;
        opt.quiet = 0;
        log_capture log;
        ftp_fixture server;
        server.add(nt_login()
                       .on("PASV", {})
                       .on("LIST", {"150 Here."}, ftp_data::send(listing), {"226 Done."})
                       .on("PASV", {})
                       .on("RETR four.txt", {"150 Here."}, ftp_data::send("four!"), {"226 Done."})
                       .on("PASV", {})
                       .on("RETR neg.txt", {"150 Here."}, ftp_data::send("n"), {"226 Done."})
                       .on("CWD /docs", {"250 OK"})
                       .on("PASV", {})
                       .on("LIST", {"150 Here."}, ftp_data::send(""), {"226 Done."}));
        EXPECT_EQ(fetch(server.url("/")).status, RC_RETRIEVAL_OK);
        // The files of a directory are fetched before its subdirectories are entered, so docs
        // comes last although it is listed first. Its empty listing ends the recursion.
        EXPECT_TRUE(server.dialogue_is(dialogue(R"(
            PASV
            LIST
            PASV
            RETR four.txt
            PASV
            RETR neg.txt
            CWD /docs
            PASV
            LIST)")));
        // The size of -1 must be treated as unknown. It may not be printed as a length, and the
        // one byte received for neg.txt still counts as a complete file.
        EXPECT_EQ(log.text().find("Length: -"), std::string::npos) << log.text();
        // Both blocks run within one test, with no SetUp between them, so the options changed
        // above have to be put back by hand.
        opt.recursive = 0;
        opt.verbose = 0;
        opt.quiet = 1;
    }
    {
        SCOPED_TRACE("time-stamping");
        opt.timestamping = 1;
        // The copy has the listed 5 bytes and is written now, so it is newer than the 2004 entry.
        // If the client finds that entry it has nothing to fetch and the dialogue ends at LIST; if
        // it missed the entry, a RETR would follow.
        work_.write("four.txt", "four!");
        ftp_fixture server;
        server.add(nt_login()
                       .on("PASV", {})
                       .on("LIST", {"150 Here."}, ftp_data::send(listing), {"226 Done."}));
        EXPECT_EQ(fetch(server.url("/four.txt")).status, RC_RETRIEVAL_OK);
        EXPECT_TRUE(server.dialogue_is(dialogue("PASV\nLIST")));
    }
}

TEST_F(FtpClient, SymbolicLinkInTheTreeIsNotWrittenThrough) {
    opt.dirstruct = 1; // the name is reused rather than numbered
    opt.addhostdir = 0;
    // The link f points to a target that does not exist. Opening f for writing in the ordinary way
    // would follow the link and create the target, so the target's absence at the end proves the
    // link was not followed.
    std::filesystem::create_symlink(work_.file("target"), work_.file("f"));
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR f", {"150 Here."}, ftp_data::send("evil"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/f")).status, RC_FILE_OPEN_ERROR);
    EXPECT_FALSE(std::filesystem::exists(work_.file("target")));
}

TEST_F(FtpClient, NoClobberParsesTheOldListingAndKeepsIt) {
    opt.noclobber = 1;
    const std::string old_listing = "-rw-r--r-- 1 u g 2 Jan  5  2001 a.txt\r\n";
    work_.write(".listing", old_listing);
    ftp_fixture server;
    server.add(anonymous_unix_login()
                   .on("PASV", {})
                   .on("RETR a.txt", {"150 Here."}, ftp_data::send("aa"), {"226 Done."}));
    EXPECT_EQ(fetch(server.url("/*.txt")).status, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("a.txt"), "aa");
    EXPECT_EQ(file(".listing"), old_listing);
    // There is no LIST in the dialogue: the names come from the .listing file already on disk.
    // That file must also survive the run with its content unchanged, unlike a listing the client
    // fetched itself.
    EXPECT_TRUE(server.dialogue_is(dialogue("PASV\nRETR a.txt")));
}

TEST_F(FtpClient, TimestampingComparesSizesOnlyWhereListingsHaveThem) {
    // A local copy newer than the listed file, of another size: a Unix
    // listing's size is trusted and the file is fetched again; a VMS
    // listing has no sizes, so only the times count.
    opt.timestamping = 1;
    struct row {
        const char* what;
        const char* syst;
        const char* pwd;
        const char* name;
        const char* listing;
        bool fetched;
    } rows[] = {
        {"unix", "215 UNIX Type: L8", "257 \"/\"", "f", "-rw-r--r-- 1 u g 5 Jan  5  2001 f\r\n",
         true},
        {"vms", "215 VMS", "257 \"D:[ANON]\"", "F",
         "\r\nDirectory D:[ANON]\r\n\r\nF;1 1/3 05-JAN-2001 00:00:00 [S] (RWED,RWED,RE,R)\r\n",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Written now, the copy is newer than the 2001 entry in both rows and has 3 bytes. On Unix
        // the listed size of 5 differs, which forces the transfer. In the VMS entry "1/3" is not a
        // byte size, so the newer time settles it.
        work_.write(r.name, "abc");
        ftp_fixture server;
        server.add(ftp_script()
                       .on("USER anonymous", {"230 Welcome."})
                       .on("SYST", {r.syst})
                       .on("PWD", {r.pwd})
                       .on("TYPE I", {"200 Binary."})
                       .on("PASV", {})
                       .on("LIST", {"150 Here."}, ftp_data::send(r.listing), {"226 Done."})
                       .on("PASV", {})
                       .on(std::string("RETR ") + r.name, {"150 Here."}, ftp_data::send("12345"),
                           {"226 Done."}));
        EXPECT_EQ(fetch(server.url(std::string("/") + r.name)).status, RC_RETRIEVAL_OK);
        EXPECT_EQ(file(r.name), r.fetched ? "12345" : "abc");
        // The script offers a RETR in both rows, so the last command sent shows what the client
        // decided: RETR where it fetched, LIST where it kept the local copy.
        std::vector<std::string> sent = server.commands();
        EXPECT_EQ(sent.back(), r.fetched ? std::string("RETR ") + r.name : std::string("LIST"));
    }
}

} // namespace
