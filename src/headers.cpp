/*
 * Turns an HTTP response head into typed values, one line at a time. header_line_read gathers a
 * logical line byte by byte; status_line_parse takes the status code from a line, while
 * header_dispatch matches a header name and passes the trimmed value to a handler. Handlers write
 * through an untyped pointer, so handler and target type must be paired correctly by the caller.
 * Nothing is kept between calls, and the views handed out point into the caller's line, so they
 * last only while that text is unchanged.
 */
#include "headers.h"

#include <cerrno>
#include <string>

#include "log.h"
#include "options.h"
#include "rbuf.h"
#include "utils.h"

namespace {

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of decimal digits at `pos` into `out`; false when the number
// does not fit into 63 bits. Leaves `pos` after the digits.
bool read_decimal(std::string_view text, size_t& pos, int64_t& out) {
    // An empty run counts as success, with 0 and `pos` unmoved, so a caller that requires a number
    // has to test for a digit or compare `pos` itself.
    int64_t n = 0;
    while (pos < text.size() && ascii_digit(text[pos])) {
        int d = text[pos] - '0';
        // Tested before multiplying, since signed overflow is undefined. With n =
        // 922337203685477580 a next digit 7 gives exactly INT64_MAX and passes, while 8 lowers the
        // limit to ...579 and fails. `out` is then left untouched.
        if (n > (INT64_MAX - d) / 10)
            return false;
        n = n * 10 + d;
        ++pos;
    }
    out = n;
    return true;
}

} // namespace

// The line reader proper, over any source that hands out bytes the way the
// read buffer does: next(c) and peek(c) give 1, or 0 at the end of the data,
// or a negative number on error.
template <class Source>
static int header_line_read_from(Source& src, std::string& line, int flags) {
    line.clear();
    for (;;) {
        // The cap covers the whole joined line, including the line ends kept inside it, because
        // `line` is not cleared between continuations.
        if (line.size() >= HEADER_LINE_MAX) {
            errno = EMSGSIZE;
            return HEADER_ERROR;
        }
        char c;
        int r = src.next(c);
        if (r == 0)
            return HEADER_EOF;
        if (r < 0)
            return HEADER_ERROR;
        line.push_back(c);
        if (c != '\n')
            continue;
        // A bare line end closes the head, so it must not peek: the next byte belongs to the body,
        // might not arrive at all, and could be a blank mistaken for a continuation.
        bool ends = (flags & HEADER_NO_CONTINUATION) || line.size() == 1 ||
                    (line.size() == 2 && line[0] == '\r');
        if (!ends) {
            char next;
            int p = src.peek(next);
            if (p == 0)
                return HEADER_EOF;
            if (p < 0)
                return HEADER_ERROR;
            if (next == ' ' || next == '\t')
                continue; // a continuation line: keep the line end, read on
        }
        // Only the final line end goes; "A: x\r\n y\r\n" comes back as "A: x\r\n y".
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return HEADER_OK;
    }
}

namespace {

struct read_buffer_source {
    read_buffer& rb;
    int next(char& c) { return read_buffer_next_byte(rb, c); }
    int peek(char& c) { return read_buffer_peek(rb, c); }
};

} // namespace

int header_line_read(read_buffer& rb, std::string& line, int flags) {
    read_buffer_source source{rb};
    int result = header_line_read_from(source, line, flags);
    if (result == HEADER_OK && opt.debug)
        log_debug("%s\n", line.c_str());
    return result;
}

size_t whitespace_run_length(std::string_view text) {
    size_t n = 0;
    while (n < text.size() &&
           (text[n] == ' ' || text[n] == '\t' || text[n] == '\r' || text[n] == '\n'))
        ++n;
    return n;
}

int header_dispatch(std::string_view line, std::string_view name, header_handler handler,
                    void* target) {
    // Requiring a line longer than the name keeps the index of the ':' test below in range.
    if (line.size() <= name.size() || !equal_nocase(line.substr(0, name.size()), name))
        return 0;
    if (line[name.size()] != ':')
        return 0;
    std::string_view value = line.substr(name.size() + 1);
    // The run includes line ends, so a value that starts on a continuation line is found too.
    value.remove_prefix(whitespace_run_length(value));
    // A NUL ends the value for every handler alike: what is logged, followed
    // and stored must be the same text.
    value = value.substr(0, value.find('\0'));
    return handler(value, target);
}

int status_line_parse(std::string_view line, std::optional<std::string_view>& reason) {
    reason.reset();
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    size_t pos = 5;
    size_t start = pos;
    int64_t major = 0;
    bool major_fits = read_decimal(line, pos, major);
    if (pos == start || (major_fits && major < 1))
        return -1;
    if (pos >= line.size() || line[pos] != '.')
        return -1;
    ++pos;
    start = pos;
    while (pos < line.size() && ascii_digit(line[pos]))
        ++pos;
    if (pos == start || pos >= line.size() || line[pos] != ' ')
        return -1;
    ++pos;
    // `pos` is at most line.size() here, so the unsigned subtraction cannot wrap.
    if (line.size() - pos < 3 || !ascii_digit(line[pos]) || !ascii_digit(line[pos + 1]) ||
        !ascii_digit(line[pos + 2]))
        return -1;
    int code = (line[pos] - '0') * 100 + (line[pos + 1] - '0') * 10 + (line[pos + 2] - '0');
    pos += 3;
    // The reason is set but empty here, which differs from the unset reason of a rejected line.
    if (pos == line.size()) {
        reason = line.substr(pos);
        return code;
    }
    // Rejects a fourth digit, as in "HTTP/1.1 2000".
    if (line[pos] != ' ')
        return -1;
    reason = line.substr(pos + 1);
    return code;
}

int header_value_number(std::string_view value, void* target) {
    size_t pos = 0;
    int64_t n = 0;
    // The digits must fill the value: "12 " is rejected and the target keeps its old number.
    if (!read_decimal(value, pos, n) || pos != value.size())
        return 0;
    *static_cast<int64_t*>(target) = n;
    return 1;
}

int header_value_copy(std::string_view value, void* target) {
    *static_cast<std::optional<std::string>*>(target) = std::string(value);
    return 1;
}

int header_value_seen(std::string_view, void* target) {
    *static_cast<int*>(target) = 1;
    return 1;
}

int header_value_content_range(std::string_view value, void* target) {
    auto* range = static_cast<content_range_value*>(target);
    size_t pos = 0;
    if (value.size() >= 5 && equal_nocase(value.substr(0, 5), "bytes")) {
        pos = 5;
        pos += whitespace_run_length(value.substr(pos));
        if (pos >= value.size())
            return 0;
    }
    // Parsed into locals so that a rejection halfway leaves the target alone. "bytes 0-99/1000"
    // yields 0, 99 and 1000.
    int64_t first = -1, last = -1, length = -1;
    if (value.substr(pos, 2) == "*/") {
        // The answer to a range that cannot be satisfied: only the total.
        pos += 2;
        if (pos >= value.size() || !ascii_digit(value[pos]) || !read_decimal(value, pos, length))
            return 0;
        *range = content_range_value{-1, -1, length};
        return 1;
    }
    if (pos >= value.size() || !ascii_digit(value[pos]) || !read_decimal(value, pos, first))
        return 0;
    // Looking one past the '-' ensures a digit follows, as read_decimal would accept an empty run.
    if (pos + 1 >= value.size() || value[pos] != '-' || !ascii_digit(value[pos + 1]))
        return 0;
    ++pos;
    if (!read_decimal(value, pos, last))
        return 0;
    if (pos + 1 >= value.size() || value[pos] != '/')
        return 0;
    ++pos;
    // An unknown total ("*") is valid; the range is judged all the same.
    if (value[pos] == '*')
        length = -1;
    else if (!ascii_digit(value[pos]) || !read_decimal(value, pos, length))
        return 0;
    *range = content_range_value{first, last, length};
    return 1;
}

int header_value_accept_ranges(std::string_view value, void* target) {
    *static_cast<int*>(target) = value.find("none") != std::string_view::npos ? 1 : 0;
    return 1;
}

int header_value_content_type(std::string_view value, void* target) {
    // Parameters are cut off first, then the blanks before the ';': "text/html ; charset=x"
    // becomes "text/html".
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty()) {
        char c = type.back();
        if (ascii_space(c))
            type.remove_suffix(1);
        else
            break;
    }
    *static_cast<std::optional<std::string>*>(target) = std::string(type);
    return 1;
}

int header_value_keep_alive(std::string_view value, void* target) {
    // Other values leave the target as it was, so the caller must initialise it.
    if (equal_nocase(value, "Keep-Alive"))
        *static_cast<int*>(target) = 1;
    return 1;
}
