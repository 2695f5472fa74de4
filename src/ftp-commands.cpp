#include "ftp-commands.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "connect.h"
#include "log.h"
#include "options.h"
#include "rbuf.h"
#include "skey.h"
#include "utils.h"

std::string last_reply_line;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal step that stops at the largest value instead of overflowing.
int64_t saturated_digit(int64_t value, char digit) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    int d = digit - '0';
    if (value > (max - d) / 10)
        return max;
    return value * 10 + d;
}

bool is_final_line(std::string_view line) {
    return line.size() >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
           line[3] == ' ';
}

void reply_line_log(const std::string& line) {
    if (opt.serverresponse)
        log_text(LEVEL_ALWAYS, line + "\n");
    else if (opt.debug)
        log_debug("%s\n", line.c_str());
}

void command_log(const std::string& line) {
    // The password, or the S/KEY answer, never reaches the log.
    bool pass = line.compare(0, 4, "PASS") == 0;
    if (opt.serverresponse)
        log_text(LEVEL_ALWAYS,
                 pass ? std::string("--> PASS Turtle Power!\n") : "--> " + line + "\n");
    else if (opt.debug)
        log_debug("\n--> %s\n", pass ? "PASS Turtle Power!" : line.c_str());
}

// Sends one command and reads its reply into `reply`: RC_FTP_OK, RC_WRITE_FAILED
// or the reply reader's failure.
status_code command_exchange(read_buffer& control, std::string_view command,
                             std::optional<std::string_view> argument, std::string& reply) {
    std::optional<std::string> line = ftp_format_command(command, argument);
    if (!line) {
        errno = EINVAL;
        return RC_WRITE_FAILED;
    }
    if (write_all_with_timeout(control.fd, line->data(), static_cast<int64_t>(line->size())) < 0)
        return RC_WRITE_FAILED;
    return ftp_read_reply(control, reply);
}

// The password to send after a 3xx answer to USER: the S/KEY answer when the
// reply is a challenge, else the password itself; none when the challenge is
// malformed or asks for too many rounds.
std::optional<std::string> password_answer(std::string_view reply, const std::string& passwd) {
    for (std::string_view prefix :
         {std::string_view("331 s/key "), std::string_view("331 opiekey ")}) {
        if (!starts_with_nocase(reply, prefix))
            continue;
        std::string_view rest = reply.substr(prefix.size());
        size_t i = 0;
        int64_t sequence = 0;
        for (; i < rest.size() && is_digit(rest[i]); ++i)
            sequence = saturated_digit(sequence, rest[i]);
        if (i >= rest.size() || rest[i] != ' ' || sequence > skey_sequence_max)
            return std::nullopt;
        return skey_make_response(sequence, rest.substr(i + 1), passwd);
    }
    return passwd;
}

} // namespace

status_code ftp_read_reply(read_buffer& control, std::string& line) {
    line.clear();
    size_t total = 0;
    for (;;) {
        if (control.left == 0) {
            int64_t n = read_buffer_fill(control);
            if (n <= 0)
                return RC_RESPONSE_ERROR;
            control.pos = 0;
            control.left = n;
        }
        const char* start = control.data.data() + control.pos;
        const char* lf =
            static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(control.left)));
        size_t take = lf ? static_cast<size_t>(lf - start) + 1 : static_cast<size_t>(control.left);
        line.append(start, lf ? take - 1 : take);
        control.pos += static_cast<int64_t>(take);
        control.left -= static_cast<int64_t>(take);
        total += take;
        if (line.size() > ftp_reply_line_max || total > ftp_reply_max)
            return RC_RESPONSE_ERROR;
        if (!lf)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        reply_line_log(line);
        if (is_final_line(line)) {
            last_reply_line = line;
            return RC_FTP_OK;
        }
        line.clear();
    }
}

bool ftp_text_is_sendable(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> ftp_format_command(std::string_view command,
                                              std::optional<std::string_view> argument) {
    if (!ftp_text_is_sendable(command) || (argument && !ftp_text_is_sendable(*argument)))
        return std::nullopt;
    std::string line;
    line.reserve(command.size() + (argument ? argument->size() + 1 : 0) + 2);
    line.append(command);
    if (argument)
        line.append(" ").append(*argument);
    line.append("\r\n");
    command_log(line);
    return line;
}

int64_t ftp_reply_size(std::string_view line) {
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        i = line.find('(', i);
        if (i == std::string_view::npos)
            return 0;
        for (++i; i < n && is_space(line[i]); ++i) {
        }
        if (i == n)
            return 0;
        if (!is_digit(line[i]))
            continue;
        int64_t value = 0;
        for (; i < n && is_digit(line[i]); ++i)
            value = saturated_digit(value, line[i]);
        for (; i < n && is_space(line[i]); ++i) {
        }
        if (i == n)
            return 0;
        if (n - i >= 4 && equal_nocase(line.substr(i, 4), "byte"))
            return value;
    }
}

status_code ftp_pasv_parse(std::string_view line, ftp_pasv_address& address) {
    size_t i = 4;
    while (i < line.size() && !is_digit(line[i]))
        ++i;
    if (i >= line.size())
        return RC_BAD_PASV_REPLY;
    ftp_pasv_address parsed{};
    for (size_t k = 0; k < parsed.size(); ++k) {
        unsigned char value = 0; // modulo 256, as the bytes are meant
        for (; i < line.size() && is_digit(line[i]); ++i)
            value = static_cast<unsigned char>(value * 10 + (line[i] - '0'));
        parsed[k] = value;
        if (k + 1 < parsed.size()) {
            if (i >= line.size() || line[i] != ',')
                return RC_BAD_PASV_REPLY;
            ++i;
        }
    }
    address = parsed;
    return RC_FTP_OK;
}

ftp_system_kind ftp_system_classify(std::string_view line) {
    size_t i = 0;
    auto next_word = [&]() {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        return line.substr(start, i - start);
    };
    next_word(); // the reply code
    std::string_view word = next_word();
    if (equal_nocase(word, "VMS"))
        return SYST_VMS;
    if (equal_nocase(word, "UNIX"))
        return SYST_UNIX;
    if (equal_nocase(word, "WINDOWS_NT"))
        return SYST_WINDOWS_NT;
    if (equal_nocase(word, "MACOS"))
        return SYST_MACOS;
    return SYST_OTHER;
}

std::optional<std::string> ftp_pwd_directory(std::string_view line) {
    size_t start = line.find('"');
    if (start == std::string_view::npos)
        return std::nullopt;
    while (start < line.size() && line[start] == '"')
        ++start;
    size_t end = line.find('"', start);
    std::string_view dir = line.substr(start, end == std::string_view::npos ? end : end - start);
    // A directory that could not be sent back in CWD is no directory.
    if (dir.empty() || !ftp_text_is_sendable(dir))
        return std::nullopt;
    return std::string(dir);
}

status_code ftp_cmd_login(read_buffer& control, const std::string& user,
                          const std::string& passwd) {
    std::string reply;
    status_code st = ftp_read_reply(control, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] != '2')
        return RC_SERVER_ERROR;
    st = command_exchange(control, "USER", user, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] == '2')
        return RC_FTP_OK;
    if (reply[0] != '3')
        return RC_LOGIN_REFUSED;
    std::optional<std::string> answer = password_answer(reply, passwd);
    if (!answer)
        return RC_LOGIN_REFUSED;
    st = command_exchange(control, "PASS", *answer, reply);
    if (st != RC_FTP_OK)
        return st;
    return reply[0] == '2' ? RC_FTP_OK : RC_LOGIN_INCORRECT;
}

status_code ftp_cmd_port(read_buffer& control) {
    uint16_t port = 0;
    status_code st = data_port_listen(port, control.fd);
    if (st != RC_BIND_OK)
        return st;
    std::optional<std::array<unsigned char, 4>> address = socket_local_address(control.fd);
    if (!address)
        return RC_HOST_ERROR;
    std::string argument;
    for (unsigned char byte : *address)
        argument += std::to_string(byte) + ",";
    argument += std::to_string(port / 256) + "," + std::to_string(port % 256);
    std::string reply;
    st = command_exchange(control, "PORT", argument, reply);
    if (st != RC_FTP_OK)
        return st;
    return reply[0] == '2' ? RC_FTP_OK : RC_PORT_REJECTED;
}

status_code ftp_cmd_pasv(read_buffer& control, ftp_pasv_address& address) {
    std::string reply;
    status_code st = command_exchange(control, "PASV", std::nullopt, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] != '2')
        return RC_PASV_REFUSED;
    return ftp_pasv_parse(reply, address);
}

status_code ftp_cmd_type(read_buffer& control, char type) {
    std::string reply;
    status_code st = command_exchange(control, "TYPE", std::string(1, type), reply);
    if (st != RC_FTP_OK)
        return st;
    return reply[0] == '2' ? RC_FTP_OK : RC_UNKNOWN_TYPE;
}

status_code ftp_cmd_cwd(read_buffer& control, const std::string& dir) {
    std::string reply;
    status_code st = command_exchange(control, "CWD", dir, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] == '5')
        return RC_NO_SUCH_FILE;
    return reply[0] == '2' ? RC_FTP_OK : RC_RESPONSE_ERROR;
}

status_code ftp_cmd_rest(read_buffer& control, int64_t offset) {
    std::string reply;
    status_code st = command_exchange(control, "REST", number_to_text(offset), reply);
    if (st != RC_FTP_OK)
        return st;
    return reply[0] == '3' ? RC_FTP_OK : RC_REST_FAILED;
}

namespace {

status_code transfer_command(read_buffer& control, std::string_view command,
                             std::optional<std::string_view> argument) {
    std::string reply;
    status_code st = command_exchange(control, command, argument, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] == '5')
        return RC_NO_SUCH_FILE;
    return reply[0] == '1' ? RC_FTP_OK : RC_RESPONSE_ERROR;
}

} // namespace

status_code ftp_cmd_retr(read_buffer& control, const std::string& file) {
    return transfer_command(control, "RETR", file);
}

status_code ftp_cmd_list(read_buffer& control, const std::optional<std::string>& argument) {
    return transfer_command(control, "LIST",
                            argument ? std::optional<std::string_view>(*argument) : std::nullopt);
}

status_code ftp_cmd_syst(read_buffer& control, ftp_system_kind& kind) {
    std::string reply;
    status_code st = command_exchange(control, "SYST", std::nullopt, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] == '5')
        return RC_SERVER_ERROR;
    kind = ftp_system_classify(reply);
    return RC_FTP_OK;
}

status_code ftp_cmd_pwd(read_buffer& control, std::optional<std::string>& dir) {
    std::string reply;
    status_code st = command_exchange(control, "PWD", std::nullopt, reply);
    if (st != RC_FTP_OK)
        return st;
    if (reply[0] == '5')
        return RC_SERVER_ERROR;
    std::optional<std::string> found = ftp_pwd_directory(reply);
    if (!found)
        return RC_SERVER_ERROR;
    dir = std::move(found);
    return RC_FTP_OK;
}
