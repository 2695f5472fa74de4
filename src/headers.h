// Reading an HTTP response head: header lines with their continuations, the
// status line, and the value handlers of the headers the client understands.
#ifndef VRELT_HEADERS_H
#define VRELT_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct read_buffer;

// Results of header_line_read.
enum header_read_result { HEADER_OK = 0, HEADER_ERROR = 1, HEADER_EOF = 2 };

// Flag of header_line_read: a line feed always ends the line (the status line).
constexpr int HEADER_NO_CONTINUATION = 2;

// A hostile server must not make us allocate without bound: one header line
// (with its continuations) and the whole response head are capped. Past a cap
// the read fails like a read error, with errno EMSGSIZE.
constexpr size_t HEADER_LINE_MAX = size_t{1} << 20;
constexpr size_t HEADER_HEAD_MAX = size_t{4} << 20;

// Reads one header line (joined with its continuation lines unless
// HEADER_NO_CONTINUATION is given) out of the read buffer into `line`, which
// is replaced in every case. HEADER_OK: a whole line without its line end;
// HEADER_EOF: the data ended (the text holds what was read); HEADER_ERROR: a
// read failed (errno tells why).
int header_line_read(read_buffer& rb, std::string& line, int flags);

// A value handler stores what it takes from the value through its target and
// returns 1 when it took the value, 0 when it rejected it.
using header_handler = int (*)(std::string_view value, void* target);

// 0 when the line is not a header called `name` (compared ignoring ASCII case,
// ':' right after the name), else the handler's result for the value (the rest
// of the line after the ':' and the white space that follows it).
int header_dispatch(std::string_view line, std::string_view name, header_handler handler,
                    void* target);

// The number of blanks, tabs, carriage returns and line feeds at the start.
size_t whitespace_run_length(std::string_view text);

// The status code of a status line "HTTP/<major>.<minor> <3 digits>[ reason]",
// with the reason phrase (a view into the line, empty when absent); -1 and no
// reason when the line is not a usable status line.
int status_line_parse(std::string_view line, std::optional<std::string_view>& reason);

// The three numbers of a Content-Range value "bytes FIRST-LAST/TOTAL": TOTAL
// is -1 for "*" (unknown); "bytes */TOTAL" (a range not satisfiable) gives
// FIRST and LAST -1. A value that is not taken changes nothing.
struct content_range_value {
    int64_t first = -1;
    int64_t last = -1;
    int64_t length = -1;
};

// Value handlers. Targets:
//   header_value_number         int64_t            (Content-Length)
//   header_value_copy           std::optional<std::string>
//   header_value_seen           int                (flag)
//   header_value_content_range  content_range_value
//   header_value_accept_ranges  int                (1 when "none" occurs)
//   header_value_content_type   std::optional<std::string>
//   header_value_keep_alive     int                (1 for "Keep-Alive")
int header_value_number(std::string_view value, void* target);
int header_value_copy(std::string_view value, void* target);
int header_value_seen(std::string_view value, void* target);
int header_value_content_range(std::string_view value, void* target);
int header_value_accept_ranges(std::string_view value, void* target);
int header_value_content_type(std::string_view value, void* target);
int header_value_keep_alive(std::string_view value, void* target);

#endif
