// Fuzz target for the response head reader: a whole answer as a server sends
// it, read the way the HTTP client reads it (the first byte picks what the
// reader looks for besides the fixed headers).
//
// Besides running it under the sanitizers it checks what the exchange relies
// on: a cut head never counts as complete with a status, the numbers taken
// are never below -1, and a range taken is a range or a bare total.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http-internal.h"
#include "options.h"
#include "rbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view text = fuzz::as_text(data + 1, size - 1);
    const std::string name = fuzz::file_holding(text, "head");
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::abort();

    head_reading how;
    how.may_resend = data[0] & 1;
    how.want_challenge = data[0] & 2;
    how.want_ranges = data[0] & 4;
    how.want_keep_alive = data[0] & 8;
    read_buffer rb;
    read_buffer_init(rb, fd);
    response_head head;
    const head_outcome outcome = response_head_read(rb, how, head);
    close(fd);

    const bool has_end = text.find("\n\r\n") != std::string_view::npos ||
                         text.find("\n\n") != std::string_view::npos;
    if (outcome == head_outcome::complete && head.status >= 0 && !has_end)
        fuzz::fail("a head without its empty line counted as complete");
    if (head.status != -1 && (head.status < 0 || head.status > 999))
        fuzz::fail("a status code out of range");
    if (head.content_length < -1)
        fuzz::fail("a negative Content-Length taken");
    const content_range_value& r = head.range;
    if (r.first < -1 || r.last < -1 || r.length < -1 || (r.first < 0) != (r.last < 0))
        fuzz::fail("a range that is neither a range nor a bare total");
    if (head.location && head.location->find('\0') != std::string::npos)
        fuzz::fail("a NUL inside a taken value");
    return 0;
}
