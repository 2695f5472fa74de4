// The FTP control-connection layer: reading replies, building and logging
// command lines, and one operation per command the client sends (login with
// the S/KEY answer, PORT, PASV, TYPE, CWD, REST, RETR, LIST, SYST, PWD).
//
// Every operation writes one command line on the control connection, reads
// the whole reply and maps the first digit of its final line to a status.
// Apart from the log lines (with the serverresponse or debug option) nothing
// is printed: the transfer pass prints its own messages around the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status.h"

struct read_buffer;

// The server's system, from the second word of the SYST reply; it chooses the
// listing parser.
enum ftp_system_kind {
    SYST_UNIX = 0,
    SYST_VMS = 1,
    SYST_WINDOWS_NT = 2,
    SYST_MACOS = 3,
    SYST_OTHER = 4,
};

// Bounds of what a server may send as one reply: a longer line or reply is
// RC_RESPONSE_ERROR, so an endless reply cannot exhaust memory.
inline constexpr size_t ftp_reply_line_max = 64 * 1024;
inline constexpr size_t ftp_reply_max = 4 * 1024 * 1024;

// The final line (without CR LF) of the most recent reply that was read
// completely; unchanged when reading a reply fails. The transfer pass reads
// the announced size from it after RETR and LIST.
extern std::string last_reply_line;

// Four address bytes and the high and low port byte, in the order of a PASV reply.
using ftp_pasv_address = std::array<unsigned char, 6>;

// Reads one whole reply from the control connection: continuation lines are
// logged and dropped, `line` receives the final line (the first whose first
// four characters are three digits and a blank) without its CR LF.
// RC_FTP_OK; RC_RESPONSE_ERROR when the connection ended or failed first, or
// a line exceeds ftp_reply_line_max or the reply ftp_reply_max (then `line`
// means nothing).
status_code ftp_read_reply(read_buffer& control, std::string& line);

// True when the text holds no CR, LF or NUL and so can travel in a command.
bool ftp_text_is_sendable(std::string_view text);

// The command line "WORD" or "WORD argument" with its CR LF, logged (a PASS
// line only as "PASS Turtle Power!"). None, and nothing logged, when the word
// or the argument holds CR, LF or NUL: no such line is ever written.
std::optional<std::string> ftp_format_command(std::string_view command,
                                              std::optional<std::string_view> argument);

// The size a RETR or LIST reply announces as "(N bytes)" (blanks allowed
// inside the parentheses, "byte" in any case), else 0. Saturates at INT64_MAX.
int64_t ftp_reply_size(std::string_view line);

// Parses the six numbers of a 2xx PASV reply line: from the fifth character on,
// the first run of digits starts them, ',' separates them, each is taken
// modulo 256 (an empty number is 0) and whatever follows the sixth is ignored.
// RC_FTP_OK, or RC_BAD_PASV_REPLY.
status_code ftp_pasv_parse(std::string_view line, ftp_pasv_address& address);

// The system kind named by the second blank-separated word of a SYST reply line.
ftp_system_kind ftp_system_classify(std::string_view line);

// The directory between the first run of double quotes of a PWD reply line
// and the next double quote (or the end); none when it is empty or holds CR or NUL.
std::optional<std::string> ftp_pwd_directory(std::string_view line);

// The command operations. Each returns RC_WRITE_FAILED when the command could
// not be written (or could not be built), the failure of ftp_read_reply
// unchanged, or the status its reply maps to. Out-values are written only on
// RC_FTP_OK.

// Reads the greeting (not 2xx: RC_SERVER_ERROR), sends USER (2xx: RC_FTP_OK
// without PASS; neither 2xx nor 3xx: RC_LOGIN_REFUSED), then PASS with the
// password or, after a "331 s/key " or "331 opiekey " challenge, the S/KEY
// answer (2xx RC_FTP_OK, else RC_LOGIN_INCORRECT). A challenge without a
// blank after its sequence number, or with a sequence number above
// skey_sequence_max, is RC_LOGIN_REFUSED and PASS is not sent.
status_code ftp_cmd_login(read_buffer& control, const std::string& user, const std::string& passwd);
// Opens the data listener (data_port_listen on the control socket; its
// failure is returned) and announces it with PORT: RC_FTP_OK on 2xx, else
// RC_PORT_REJECTED; RC_HOST_ERROR when the control socket's own address is
// unknown. The listener stays open for the caller to close.
status_code ftp_cmd_port(read_buffer& control);
// PASV: 2xx gives the parsed address (RC_FTP_OK or RC_BAD_PASV_REPLY), else RC_PASV_REFUSED.
status_code ftp_cmd_pasv(read_buffer& control, ftp_pasv_address& address);
// TYPE letter: 2xx RC_FTP_OK, else RC_UNKNOWN_TYPE.
status_code ftp_cmd_type(read_buffer& control, char type);
// CWD: 2xx RC_FTP_OK, 5xx RC_NO_SUCH_FILE, else RC_RESPONSE_ERROR.
status_code ftp_cmd_cwd(read_buffer& control, const std::string& dir);
// REST offset: 3xx RC_FTP_OK, else RC_REST_FAILED.
status_code ftp_cmd_rest(read_buffer& control, int64_t offset);
// RETR: 1xx RC_FTP_OK (the final reply follows the data), 5xx RC_NO_SUCH_FILE,
// else RC_RESPONSE_ERROR.
status_code ftp_cmd_retr(read_buffer& control, const std::string& file);
// LIST with an optional argument: as RETR.
status_code ftp_cmd_list(read_buffer& control, const std::optional<std::string>& argument);
// SYST: 5xx RC_SERVER_ERROR, any other reply classifies the system (RC_FTP_OK).
status_code ftp_cmd_syst(read_buffer& control, ftp_system_kind& kind);
// PWD: 5xx RC_SERVER_ERROR; otherwise the quoted directory replaces `dir`
// (RC_FTP_OK), or RC_SERVER_ERROR when the reply holds none.
status_code ftp_cmd_pwd(read_buffer& control, std::optional<std::string>& dir);
