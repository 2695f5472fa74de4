// A scriptable FTP server on 127.0.0.1 for tests.
//
// Each control connection plays one script (connection i plays the i-th
// script added; later connections play the last one again). A script is a
// greeting and a list of exchanges: the command the client is expected to
// send next, the reply lines, an optional action on the data connection and
// the reply lines that follow the transfer. Every command received is
// recorded, exactly as sent without its CR LF.
//
// Usage:
//   vrelt_test::ftp_fixture server;
//   server.add(vrelt_test::ftp_script()
//                  .on("USER anonymous", {"331 Password please."})
//                  .on("PASS", {"230 Logged in."})
//                  .on("TYPE I", {"200 Type set."})
//                  .on("PASV", {})                       // default: 227 with the data port
//                  .on("RETR file.txt", {"150 Here it comes."},
//                      vrelt_test::ftp_data::send("0123456789"), {"226 Done."}));
//   ... run the client against server.url("/file.txt") ...
//   server.commands()   // {"USER anonymous", "PASS ...", ...}
//   EXPECT_TRUE(server.dialogue_is(R"(
//   USER anonymous
//   PASS -qzax@
//   ...)"));             // the whole dialogue, one command a line
//
// "PASV" with no reply lines gets "227 Entering Passive Mode (127,0,0,1,p1,p2)."
// for a data listener the fixture opens; "{pasv}" in a reply line is replaced
// by "127,0,0,1,p1,p2" and "{pasv_port}" by "p1,p2" alone, so a reply can
// announce another address (say 127,0,0,2,{pasv_port}) with the real port. After "PORT
// a,b,c,d,p1,p2" a data action connects to that address (only on 127.0.0.0/8) from
// options.port_source. A data action can stop after some bytes
// (ftp_data::send(bytes).stop_after(n)) and the final replies can be left out (an empty list) to
// play a server that never finishes. A command that does not match the next exchange gets "500
// Unexpected command." and the script waits for the right one; after the last exchange every
// command gets that reply, unless the script asked for close_after().
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_net.h"
#include "fixture_server.h"

namespace vrelt_test {

// What happens on the data connection of one exchange.
struct ftp_data {
    bool open = false;           // open a data connection at all
    std::string bytes;           // sent on it, then it is closed
    int64_t limit = -1;          // send only this many bytes (-1: all)
    int pause_ms = 0;            // wait before sending
    bool close_abruptly = false; // reset the data connection instead of closing it

    static ftp_data none() { return {}; }
    static ftp_data send(std::string bytes) {
        ftp_data d;
        d.open = true;
        d.bytes = std::move(bytes);
        return d;
    }
    ftp_data& stop_after(int64_t n) {
        limit = n;
        return *this;
    }
    ftp_data& pause(int ms) {
        pause_ms = ms;
        return *this;
    }
};

struct ftp_exchange {
    std::string expect;                   // prefix the command must start with ("" any)
    std::vector<std::string> reply;       // lines sent on the command (CR LF added)
    ftp_data data;                        // then this on the data connection
    std::vector<std::string> final_reply; // then these lines (empty: none)
};

class ftp_script {
  public:
    ftp_script& greeting(std::vector<std::string> lines);
    ftp_script& on(std::string expect, std::vector<std::string> reply, ftp_data data = {},
                   std::vector<std::string> final_reply = {});
    // Close the control connection after the last exchange.
    ftp_script& close_after();

    std::vector<std::string> greeting_lines = {"220 Fixture FTP server ready."};
    std::vector<ftp_exchange> exchanges;
    bool close_at_end = false;
};

// A script that starts with an anonymous login to a Unix server in binary
// mode: USER anonymous, PASS, SYST, PWD ("/"), TYPE I.
ftp_script anonymous_unix_login();

struct ftp_fixture_options {
    const char* port_source = "127.0.0.1"; // source address of active-mode data connections
    int data_accept_timeout_ms = 5000;     // how long PASV waits for the client
};

struct recorded_command {
    int connection = 0;
    std::string text; // without the CR LF
};

class ftp_fixture : public fixture_server {
  public:
    explicit ftp_fixture(ftp_fixture_options options = {});
    ~ftp_fixture() override;

    void add(ftp_script script);
    // "ftp://127.0.0.1:<port><path>" (user information put before the host when given).
    std::string url(std::string_view path = "/", std::string_view userinfo = {}) const;

    int data_connection_count() const { return data_connections_.load(); }
    std::vector<recorded_command> recorded() const;
    std::vector<std::string> commands() const; // texts of recorded()
    // Compares every command received, one a line, with a transcript (a
    // leading newline and the blanks that indent its lines are ignored); the
    // failure shows both dialogues.
    ::testing::AssertionResult dialogue_is(std::string_view transcript) const;

  private:
    void serve(int index, unique_fd fd) override;
    ftp_script script_for(int index);

    ftp_fixture_options options_;
    std::atomic<int> data_connections_{0};
    std::vector<ftp_script> scripts_;
    std::vector<recorded_command> commands_;
};

} // namespace vrelt_test
