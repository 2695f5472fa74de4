// The FTP control layer: reply reading and its bounds, the reply parsers,
// command lines and their logging, and the command operations' reply mapping
// and login dialogues against the FTP fixture.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "connect.h"
#include "fixture_ftp.h"
#include "ftp-commands.h"
#include "log_capture.h"
#include "options.h"
#include "rbuf.h"

using namespace vrelt_test;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// Every test starts from default options, so a serverresponse or debug flag raised by one test
// cannot change what the next one logs. Tests that need such a flag set it themselves after this
// has run.
class FtpCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        opt.verbose = 0;
        opt.timeout = 10;
    }
};

// Bytes written into one end of a socket pair by a thread, which then closes
// it; the other end is read through a read buffer.
class ReplyFeed {
  public:
    // The bytes go out from a separate thread because some tests send far more than a socket
    // buffer holds: a write on the test's own thread would block before anything started reading.
    // EXPECT is used since the ASSERT macros return from the function and cannot stand in a
    // constructor.
    explicit ReplyFeed(std::string bytes) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        reader_ = sv[0];
        // The thread gets its own copy of the descriptor and takes over the string, so nothing it
        // uses ends with the constructor's parameters.
        writer_ = std::thread([fd = sv[1], bytes = std::move(bytes)] {
            size_t off = 0;
            // A single write may take only part of the bytes, so the loop goes on from the offset
            // reached and gives up on an error.
            while (off < bytes.size()) {
                ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            // Closing gives the reader an end of file once the bytes are used up. The "closed
            // mid-reply" and "nothing" rows depend on it; without it the read would wait for more.
            close(fd);
        });
        read_buffer_init(rb, reader_);
    }
    ~ReplyFeed() {
        // The shutdown has to come before the join. A reply refused at its bound leaves bytes
        // unread, and the writer may still be blocked on a full socket; joining first would then
        // wait for good.
        shutdown(reader_, SHUT_RDWR);
        writer_.join();
        close(reader_);
    }
    read_buffer rb{};

  private:
    int reader_ = -1;
    std::thread writer_;
};

// A reply ends at a line of three digits and a blank. "220-" and a bare "220" both continue, and
// the last line's code need not match the first, so "220-a" may be ended by "331 b". The last line
// also needs its line end: "220 Rea" followed by end of file is an error although it starts like a
// final line. The over-long row is 4 + 65536 bytes before its CRLF.
TEST_F(FtpCommands, ReadsWholeReplies) {
    struct row {
        const char* what;
        std::string bytes;
        status_code status;
        std::string line;
    } rows[] = {
        {"multi-line", "220-Welcome\r\n220-second line\r\n220 Ready\r\n", RC_FTP_OK, "220 Ready"},
        {"three digits alone continue", "220\r\n220 Ready\r\n", RC_FTP_OK, "220 Ready"},
        {"LF alone", "200 Fine\n", RC_FTP_OK, "200 Fine"},
        {"other code on the last line", "220-a\r\n331 b\r\n", RC_FTP_OK, "331 b"},
        {"long final line", "200 " + std::string(196, 'x') + "\r\n", RC_FTP_OK,
         "200 " + std::string(196, 'x')},
        {"closed mid-reply", "220-Welcome\r\n220 Rea", RC_RESPONSE_ERROR, ""},
        {"nothing", "", RC_RESPONSE_ERROR, ""},
        {"line over 64 KiB", "220 " + std::string(64 * 1024, 'x') + "\r\n", RC_RESPONSE_ERROR, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The marker shows that last_reply_line is replaced only by a reply read in full; after a
        // failure the earlier text must still be there.
        last_reply_line = "kept";
        ReplyFeed feed(r.bytes);
        std::string line;
        EXPECT_EQ(ftp_read_reply(feed.rb, line), r.status);
        if (r.status == RC_FTP_OK) {
            EXPECT_EQ(line, r.line);
            EXPECT_EQ(last_reply_line, r.line);
        } else {
            EXPECT_EQ(last_reply_line, "kept");
        }
    }
}

TEST_F(FtpCommands, EndlessReplyStopsAtItsBound) {
    std::string lines;
    // Each line adds 1006 bytes (4 + 1000 + 2), far below the 64 KiB bound of a single line, so it
    // is the bound on the whole reply that stops the read. The loop runs until the continuation
    // lines alone exceed ftp_reply_max, which puts the closing "220 " line out of reach.
    while (lines.size() <= ftp_reply_max)
        lines += "220-" + std::string(1000, 'y') + "\r\n";
    ReplyFeed feed(lines + "220 never reached\r\n");
    std::string line;
    EXPECT_EQ(ftp_read_reply(feed.rb, line), RC_RESPONSE_ERROR);
}

// Continuation lines are logged as well as the last one, each with its CRLF reduced to a single
// newline.
TEST_F(FtpCommands, ReplyLinesAreLoggedWithServerResponse) {
    log_capture log;
    opt.serverresponse = 1;
    ReplyFeed feed("220-Welcome\r\n220 Ready\r\n");
    std::string line;
    ASSERT_EQ(ftp_read_reply(feed.rb, line), RC_FTP_OK);
    EXPECT_EQ(log.text(), "220-Welcome\n220 Ready\n");
}

// The size is the number after a '(' that is followed by the word "bytes" in either case; blanks
// before the number are allowed. Parentheses that do not fit are passed over, so "(12) (13 octets)
// (14 BYTES)" gives 14. A line cut off before the word gives 0, the same as no size at all, and a
// number too large for 64 bits becomes INT64_MAX.
TEST_F(FtpCommands, AnnouncedSize) {
    const std::pair<const char*, int64_t> rows[] = {
        {"150 Opening BINARY mode data connection for x (1234 bytes).", 1234},
        {"150 Here (   77 Bytes)", 77},
        {"150 (x) then (5 bytes)", 5},
        {"150 (12) (13 octets) (14 BYTES)", 14},
        {"150 No size here", 0},
        {"150 Cut (12", 0},
        {"150 Cut (12 ", 0},
        {"150 (4294967296 bytes)", 4294967296LL},
        {"150 (99999999999999999999999 bytes)", INT64_MAX},
    };
    for (const auto& [line, size] : rows)
        EXPECT_EQ(ftp_reply_size(line), size) << line;
}

// Six numbers separated by commas are needed, with or without parentheses around them. Each is
// kept as one byte, so 256 turns into 0, and an empty place such as "1,2,,4" counts as 0. Five
// numbers or another separator make the reply bad.
TEST_F(FtpCommands, PasvReplies) {
    struct row {
        const char* line;
        status_code status;
        ftp_pasv_address address;
    } rows[] = {
        {"227 Entering Passive Mode (192,168,1,2,4,1)", RC_FTP_OK, {192, 168, 1, 2, 4, 1}},
        {"227 =127,0,0,1,256,7 and more", RC_FTP_OK, {127, 0, 0, 1, 0, 7}},
        {"227 (1,2,,4,5,6)", RC_FTP_OK, {1, 2, 0, 4, 5, 6}},
        {"227 Entering Passive Mode (1,2,3,4,5)", RC_BAD_PASV_REPLY, {}},
        {"227 Entering Passive Mode", RC_BAD_PASV_REPLY, {}},
        {"227 (1;2,3,4,5,6)", RC_BAD_PASV_REPLY, {}},
    };
    for (const row& r : rows) {
        ftp_pasv_address address{};
        EXPECT_EQ(ftp_pasv_parse(r.line, address), r.status) << r.line;
        // The address is compared only after success, so what a failed parse leaves in it is not
        // fixed by this test.
        if (r.status == RC_FTP_OK) {
            EXPECT_EQ(address, r.address) << r.line;
        }
    }
}

// The kind comes from the first word after the code, with extra blanks skipped. The code itself is
// not looked at here ("500 UNIX" is still Unix); refusing a failed reply is left to ftp_cmd_syst.
TEST_F(FtpCommands, SystemKindsAndWorkingDirectories) {
    EXPECT_EQ(ftp_system_classify("215 UNIX Type: L8"), SYST_UNIX);
    EXPECT_EQ(ftp_system_classify("215   Windows_NT"), SYST_WINDOWS_NT);
    EXPECT_EQ(ftp_system_classify("215 VMS OpenVMS"), SYST_VMS);
    EXPECT_EQ(ftp_system_classify("215 MACOS Peter's Server"), SYST_MACOS);
    EXPECT_EQ(ftp_system_classify("215 "), SYST_OTHER);
    EXPECT_EQ(ftp_system_classify("500 UNIX"), SYST_UNIX);

    // The directory runs from the first run of quotes to the next quote, or to the end of the line
    // if none follows. An empty result counts as no directory, and so does one holding CR or NUL,
    // because a CR in a path could break up a command line built from it.
    EXPECT_EQ(ftp_pwd_directory("257 \"/home/user\" is the current directory"), "/home/user");
    EXPECT_EQ(ftp_pwd_directory("257 \"\"\"/odd\" x"), "/odd");
    EXPECT_EQ(ftp_pwd_directory("257 \"/unterminated"), "/unterminated");
    EXPECT_EQ(ftp_pwd_directory("257 no quotes"), std::nullopt);
    EXPECT_EQ(ftp_pwd_directory("257 \"\"\"\""), std::nullopt);
    EXPECT_EQ(ftp_pwd_directory("257 \"/a\rDELE x\""), std::nullopt);
    EXPECT_EQ(ftp_pwd_directory(std::string("257 \"/a\0b\"", 11)), std::nullopt);
}

TEST_F(FtpCommands, CommandLinesAndTheirLog) {
    log_capture log;
    opt.serverresponse = 1;
    EXPECT_EQ(ftp_format_command("USER", "anonymous"), "USER anonymous\r\n");
    EXPECT_EQ(log.take(), "--> USER anonymous\r\n\n");
    EXPECT_EQ(ftp_format_command("PASS", "secret"), "PASS secret\r\n");
    EXPECT_EQ(log.take(), "--> PASS Turtle Power!\n");
    EXPECT_EQ(ftp_format_command("PASV", std::nullopt), "PASV\r\n");
    // Drops the PASV entry, so that the empty log checked after the loop speaks for the refused
    // arguments alone.
    log.take();
    // An argument with a line end would reach the server as a second command, here "DELE b". It
    // yields no command and no log entry. The explicit length of 3 keeps the NUL inside the last
    // string.
    for (std::string bad :
         {std::string("a\r\nDELE b"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_EQ(ftp_format_command("RETR", bad), std::nullopt);
    EXPECT_EQ(log.take(), "");

    // With debug instead of serverresponse the entry starts with an extra newline. The password is
    // replaced by the same fixed text in both modes.
    opt.serverresponse = 0;
    opt.debug = 1;
    ftp_format_command("PASS", "secret");
    EXPECT_EQ(log.take(), "\n--> PASS Turtle Power!\n");
    ftp_format_command("CWD", "/pub");
    EXPECT_EQ(log.take(), "\n--> CWD /pub\r\n\n");
}

// A control connection to the fixture, its greeting already read unless the
// operation reads it itself.
class FtpControl : public FtpCommands {
  protected:
    // An ASSERT that fails here returns from this helper only, not from the test calling it. Login
    // tests pass false for read_greeting because ftp_cmd_login reads the greeting itself and would
    // otherwise wait for a second one.
    void connect(ftp_fixture& server, bool read_greeting = true) {
        ASSERT_EQ(connect_to_host(sock_, "127.0.0.1", server.port()), RC_OK);
        read_buffer_init(rb_, sock_);
        std::string line;
        if (read_greeting) {
            ASSERT_EQ(ftp_read_reply(rb_, line), RC_FTP_OK);
        }
    }
    void TearDown() override {
        // A test that closes the socket itself sets sock_ back to -1, which keeps the descriptor
        // from being closed twice.
        if (sock_ >= 0)
            close(sock_);
        data_ports_close(-1);
    }
    int sock_ = -1;
    read_buffer rb_{};
};

// Each row gives the command expected on the wire, the scripted reply and the resulting status.
// The same refusal class can map differently: for RETR, 550 means a missing file while 425 is a
// plain response error.
TEST_F(FtpControl, ReplyMapping) {
    using op = std::function<status_code(read_buffer&)>;
    struct row {
        const char* command;
        const char* reply;
        op run;
        status_code status;
    };
    const op cwd = [](read_buffer& rb) { return ftp_cmd_cwd(rb, "/pub"); };
    const op type = [](read_buffer& rb) { return ftp_cmd_type(rb, 'I'); };
    // The offset does not fit in 32 bits, so a narrowed value would show up as a different REST
    // line.
    const op rest = [](read_buffer& rb) { return ftp_cmd_rest(rb, 5000000000LL); };
    const op retr = [](read_buffer& rb) { return ftp_cmd_retr(rb, "f"); };
    const op list = [](read_buffer& rb) { return ftp_cmd_list(rb, std::nullopt); };
    const op pasv = [](read_buffer& rb) {
        ftp_pasv_address a{};
        return ftp_cmd_pasv(rb, a);
    };
    const row rows[] = {
        {"CWD /pub", "250 OK", cwd, RC_FTP_OK},
        {"CWD /pub", "550 No such directory", cwd, RC_NO_SUCH_FILE},
        {"CWD /pub", "421 Bye", cwd, RC_RESPONSE_ERROR},
        {"TYPE I", "200 OK", type, RC_FTP_OK},
        {"TYPE I", "504 No", type, RC_UNKNOWN_TYPE},
        {"REST 5000000000", "350 Restarting", rest, RC_FTP_OK},
        {"REST 5000000000", "502 No", rest, RC_REST_FAILED},
        {"RETR f", "150 Here", retr, RC_FTP_OK},
        {"RETR f", "550 No", retr, RC_NO_SUCH_FILE},
        {"RETR f", "425 No data", retr, RC_RESPONSE_ERROR},
        {"LIST", "125 Here", list, RC_FTP_OK},
        {"LIST", "450 Busy", list, RC_RESPONSE_ERROR},
        {"PASV", "502 No", pasv, RC_PASV_REFUSED},
        {"PASV", "227 Nonsense", pasv, RC_BAD_PASV_REPLY},
    };
    // Each row gets its own server and connection, so a reply left unread by one operation cannot
    // be taken for the answer to the next.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " / " + r.reply);
        ftp_fixture server;
        server.add(ftp_script().on(r.command, {r.reply}));
        connect(server);
        EXPECT_EQ(r.run(rb_), r.status);
        EXPECT_TRUE(server.dialogue_is(r.command));
        close(sock_);
        sock_ = -1;
    }
}

// The repeated commands are answered in script order, first the failure and then the success. The
// kind and the directory start with values that neither reply contains, so a write on failure
// would be noticed.
TEST_F(FtpControl, SystAndPwdKeepTheirValuesOnFailure) {
    ftp_fixture server;
    server.add(ftp_script()
                   .on("SYST", {"502 Not here"})
                   .on("SYST", {"215 Windows_NT"})
                   .on("PWD", {"257 no quotes"})
                   .on("PWD", {"257 \"/home/ftp\" is it"}));
    connect(server);
    ftp_system_kind kind = SYST_MACOS;
    EXPECT_EQ(ftp_cmd_syst(rb_, kind), RC_SERVER_ERROR);
    EXPECT_EQ(kind, SYST_MACOS);
    EXPECT_EQ(ftp_cmd_syst(rb_, kind), RC_FTP_OK);
    EXPECT_EQ(kind, SYST_WINDOWS_NT);
    std::optional<std::string> dir = "/old";
    EXPECT_EQ(ftp_cmd_pwd(rb_, dir), RC_SERVER_ERROR);
    EXPECT_EQ(dir, "/old");
    EXPECT_EQ(ftp_cmd_pwd(rb_, dir), RC_FTP_OK);
    EXPECT_EQ(dir, "/home/ftp");
}

TEST_F(FtpControl, PortAnnouncesTheListener) {
    ftp_fixture server;
    // The script matches only the start of the command, since the port is not known until the
    // listener has been bound.
    server.add(ftp_script().on("PORT 127,0,0,1,", {"200 OK"}));
    connect(server);
    EXPECT_EQ(ftp_cmd_port(rb_), RC_FTP_OK);
    ASSERT_NE(listening_socket, -1);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(listening_socket, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // PORT sends the port as its high and low byte: 50000 would be sent as 195,80, as 195 * 256 +
    // 80 = 50000.
    uint16_t port = ntohs(bound.sin_port);
    EXPECT_TRUE(server.dialogue_is("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                   std::to_string(port % 256)));
}

// The dialogue holds the lines the client is expected to send, in order and joined by newlines; an
// empty one means that nothing was sent.
struct login_case {
    const char* what;
    std::string password;
    ftp_script script;
    status_code status;
    const char* dialogue;
};

// A 230 to USER ends the login without PASS. A 331 with an s/key or opiekey challenge, in either
// case, is answered with six words computed from password, sequence number and seed instead of the
// password. A challenge that cannot be used ends the login after USER: no PASS follows, so the
// password is not sent in clear.
TEST_F(FtpControl, LoginDialogues) {
    const login_case cases[] = {
        {"user accepted without password", "secret", ftp_script().on("USER", {"230 Welcome"}),
         RC_FTP_OK, "USER u"},
        {"password", "secret",
         ftp_script().on("USER", {"331 Password required"}).on("PASS", {"230 OK"}), RC_FTP_OK,
         "USER u\nPASS secret"},
        {"S/KEY challenge", "OTP's are good",
         ftp_script().on("USER", {"331 s/key 99 correct"}).on("PASS", {"230 OK"}), RC_FTP_OK,
         "USER u\nPASS LONG IVY JULY AJAR BOND LEE"},
        {"S/KEY in capitals", "OTP's are good",
         ftp_script().on("USER", {"331 S/Key 1 correct"}).on("PASS", {"230 OK"}), RC_FTP_OK,
         "USER u\nPASS SKIM CULT LOB SLAM POE HOWL"},
        {"OPIE challenge", "AbCdEfGhIjK",
         ftp_script().on("USER", {"331 opiekey 0 alpha1"}).on("PASS", {"230 OK"}), RC_FTP_OK,
         "USER u\nPASS FULL PEW DOWN ONCE MORT ARC"},
        {"challenge without seed", "secret", ftp_script().on("USER", {"331 s/key 99"}),
         RC_LOGIN_REFUSED, "USER u"},
        {"challenge with a huge sequence", "secret",
         ftp_script().on("USER", {"331 s/key 2147483647 seed"}), RC_LOGIN_REFUSED, "USER u"},
        {"user refused", "secret", ftp_script().on("USER", {"530 Go away"}), RC_LOGIN_REFUSED,
         "USER u"},
        {"account asked for", "secret",
         ftp_script().on("USER", {"331 Password"}).on("PASS", {"332 Need account"}),
         RC_LOGIN_INCORRECT, "USER u\nPASS secret"},
        {"greeting refused", "secret", ftp_script().greeting({"421 Too many"}), RC_SERVER_ERROR,
         ""},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.what);
        ftp_fixture server;
        server.add(c.script);
        connect(server, false);
        EXPECT_EQ(ftp_cmd_login(rb_, "u", c.password), c.status);
        EXPECT_TRUE(server.dialogue_is(c.dialogue));
        close(sock_);
        sock_ = -1;
    }
}

// The highest sequence number still accepted. The sequence sets how many hash rounds are computed,
// so the limit also bounds the work a server can ask for; 2147483647 is refused in the table
// above.
TEST_F(FtpControl, SequenceLimitIsInclusive) {
    ftp_fixture server;
    server.add(ftp_script().on("USER", {"331 s/key 9999 seed"}).on("PASS", {"230 OK"}));
    connect(server, false);
    EXPECT_EQ(ftp_cmd_login(rb_, "u", "pw"), RC_FTP_OK);
}

} // namespace
