/*
 * Runs scripted FTP conversations on control connections and records what clients send, so tests
 * can compare the dialogue. The constructor starts the server, and serve() then handles one
 * control connection with its own copy of a script. It reads a command, matches it to the current
 * exchange, replies, optionally transfers data and sends the final reply. PASV and PORT only set
 * the mode, which a later exchange with a data action uses to open its connection. mutex_ guards
 * the script and command lists shared between serve() and the test, so a script should be added
 * before the connection that needs it.
 */
#include "fixture_ftp.h"

#include <cctype>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fixture_stream.h"

namespace vrelt_test {

namespace {

std::string crlf_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\r\n";
    return out;
}

// The port goes out as high byte, then low byte: 50000 becomes "195,80", since 195 * 256 + 80 =
// 50000.
std::string pasv_text(uint16_t port) {
    return "127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, as that would match at every position.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
        s.replace(pos, what.size(), with);
}

// The address of a PORT argument "a,b,c,d,p1,p2", only on 127.0.0.0/8.
std::optional<std::pair<std::string, uint16_t>> port_target(std::string_view arg) {
    unsigned v[6];
    // sscanf needs a terminated string, which a string_view does not guarantee.
    std::string s(arg);
    if (std::sscanf(s.c_str(), "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return std::nullopt;
    for (unsigned x : v)
        if (x > 255)
            return std::nullopt;
    if (v[0] != 127)
        return std::nullopt;
    return std::make_pair(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                              std::to_string(v[2]) + "." + std::to_string(v[3]),
                          static_cast<uint16_t>(v[4] * 256 + v[5]));
}

// An empty prefix matches every command, which is how an exchange accepts anything.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

} // namespace

ftp_script& ftp_script::greeting(std::vector<std::string> lines) {
    greeting_lines = std::move(lines);
    return *this;
}

ftp_script& ftp_script::on(std::string expect, std::vector<std::string> reply, ftp_data data,
                           std::vector<std::string> final_reply) {
    exchanges.push_back(
        {std::move(expect), std::move(reply), std::move(data), std::move(final_reply)});
    return *this;
}

ftp_script anonymous_unix_login() {
    return ftp_script()
        .on("USER anonymous", {"331 Password please."})
        .on("PASS", {"230 Logged in."})
        .on("SYST", {"215 UNIX Type: L8"})
        .on("PWD", {"257 \"/\" is the current directory"})
        .on("TYPE I", {"200 Binary."});
}

ftp_script& ftp_script::close_after() {
    close_at_end = true;
    return *this;
}

ftp_fixture::ftp_fixture(ftp_fixture_options options) : options_(options) {
    start();
}

// Stopping here, not in the base destructor, matters: by then the scripts and recorded commands
// would be destroyed and serve() would no longer dispatch to this class.
ftp_fixture::~ftp_fixture() {
    stop();
}

void ftp_fixture::add(ftp_script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::string ftp_fixture::url(std::string_view path, std::string_view userinfo) const {
    std::string u = "ftp://";
    if (!userinfo.empty())
        u += std::string(userinfo) + "@";
    return u + "127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<recorded_command> ftp_fixture::recorded() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> ftp_fixture::commands() const {
    std::vector<std::string> out;
    for (const recorded_command& c : recorded())
        out.push_back(c.text);
    return out;
}

namespace {

// The transcript's lines without their indentation, the first empty line dropped.
std::vector<std::string> transcript_lines(std::string_view transcript) {
    std::vector<std::string> lines;
    if (!transcript.empty() && transcript[0] == '\n')
        transcript.remove_prefix(1);
    while (!transcript.empty()) {
        size_t end = transcript.find('\n');
        std::string_view line = transcript.substr(0, end);
        // Only spaces are stripped, so a tab stays part of the expected command. A blank line in
        // the middle becomes an empty entry and must match an empty command.
        size_t first = line.find_first_not_of(' ');
        lines.emplace_back(first == std::string_view::npos ? std::string_view()
                                                           : line.substr(first));
        if (end == std::string_view::npos)
            break;
        transcript.remove_prefix(end + 1);
    }
    // Drops the blank remainder before the closing delimiter of a raw string, which would
    // otherwise count as an extra command.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += "  " + l + "\n";
    return out;
}

} // namespace

::testing::AssertionResult ftp_fixture::dialogue_is(std::string_view transcript) const {
    std::vector<std::string> expected = transcript_lines(transcript);
    std::vector<std::string> actual = commands();
    if (expected == actual)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected dialogue:\n"
                                         << joined(expected) << "received:\n"
                                         << joined(actual);
}

ftp_script ftp_fixture::script_for(int index) {
    std::lock_guard lock(mutex_);
    // With no exchanges and close_at_end set, serve() sends this greeting and leaves its loop
    // without reading a command.
    if (scripts_.empty())
        return ftp_script().greeting({"421 No script."}).close_after();
    // With two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1 and 1. Returning a copy
    // keeps a running connection independent of later add() calls.
    return scripts_[std::min(static_cast<size_t>(index), scripts_.size() - 1)];
}

void ftp_fixture::serve(int index, unique_fd fd) {
    const ftp_script script = script_for(index);
    server_stream control(std::move(fd), &stop_);
    std::string pending;
    unique_fd pasv_listener;
    std::optional<std::pair<std::string, uint16_t>> port_peer;

    // One read may hold part of a command or several, so the rest stays in pending: "USER a\r\nPA"
    // yields "USER a" and keeps "PA". A command is recorded before its reply is sent, including
    // ones the script rejects. An unfinished line at disconnect is not recorded.
    auto next_command = [&]() -> std::optional<std::string> {
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::lock_guard lock(mutex_);
                commands_.push_back({index, line});
                return line;
            }
            if (control.read_some(pending) <= 0)
                return std::nullopt;
        }
    };

    // Opens the data connection of the current mode (PASV or PORT).
    auto open_data = [&]() -> unique_fd {
        if (pasv_listener) {
            if (wait_fd(pasv_listener.get(), false, options_.data_accept_timeout_ms, &stop_) != 1)
                return unique_fd();
            unique_fd d(accept4(pasv_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A listener serves one transfer; the next needs a new PASV. A PORT address, by
            // contrast, stays in use until another PASV or PORT replaces it.
            pasv_listener.reset();
            return d;
        }
        if (port_peer)
            return connect_loopback(port_peer->second, port_peer->first.c_str(),
                                    options_.port_source);
        return unique_fd();
    };

    bool ok = control.write(crlf_lines(script.greeting_lines));
    size_t step = 0;
    while (ok) {
        // Checked before reading, so the connection ends right after the last reply instead of
        // waiting for another command.
        if (step >= script.exchanges.size() && script.close_at_end)
            break;
        std::optional<std::string> cmd = next_command();
        if (!cmd)
            break;
        // A mismatch leaves step unchanged, so the same exchange is still awaited.
        if (step >= script.exchanges.size() ||
            !starts_with_nocase(*cmd, script.exchanges[step].expect)) {
            ok = control.write("500 Unexpected command.\r\n");
            continue;
        }
        const ftp_exchange& ex = script.exchanges[step++];
        std::vector<std::string> reply = ex.reply;
        if (starts_with_nocase(*cmd, "PASV")) {
            uint16_t data_port = 0;
            // The listener must exist before the reply is written, because the client may connect
            // as soon as it reads the port.
            pasv_listener = listen_loopback(&data_port, "127.0.0.1", 1);
            port_peer.reset();
            if (reply.empty())
                reply.push_back("227 Entering Passive Mode ({pasv}).");
            for (std::string& line : reply)
                replace_all(line, "{pasv}", pasv_text(data_port));
            for (std::string& line : reply)
                replace_all(line, "{pasv_port}",
                            std::to_string(data_port >> 8) + "," +
                                std::to_string(data_port & 0xff));
        } else if (starts_with_nocase(*cmd, "PORT ")) {
            // A rejected address leaves port_peer empty: the scripted reply still goes out, but a
            // later data action opens no connection.
            port_peer = port_target(std::string_view(*cmd).substr(5));
            pasv_listener.reset();
        }
        ok = control.write(crlf_lines(reply));
        if (ok && ex.data.open) {
            unique_fd data = open_data();
            if (data) {
                data_connections_.fetch_add(1);
                sleep_unless_stopped(ex.data.pause_ms, &stop_);
                std::string_view bytes = ex.data.bytes;
                // A limit of 4 on "0123456789" sends "0123", 0 sends nothing, and a limit beyond
                // the size sends everything.
                if (ex.data.limit >= 0 && static_cast<size_t>(ex.data.limit) < bytes.size())
                    bytes = bytes.substr(0, static_cast<size_t>(ex.data.limit));
                send_all(data.get(), bytes, &stop_);
                if (ex.data.close_abruptly) {
                    // Lingering for zero seconds makes the close send a reset, so the client sees
                    // an error rather than a normal end of data.
                    linger l{1, 0};
                    setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
            }
        }
        // The data socket has left its scope by now, so it is closed before the final reply. That
        // reply is sent even when no data connection could be opened.
        if (ok && !ex.final_reply.empty())
            ok = control.write(crlf_lines(ex.final_reply));
    }
    control.close(false);
}

} // namespace vrelt_test
