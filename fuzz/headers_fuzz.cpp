// Fuzz target for header values: Content-Range, Content-Length, the other
// value handlers, status lines and HTTP dates.
//
// Besides running them under the sanitizers it checks what a caller relies
// on: a Content-Length and the numbers of a range are never negative, and a
// date that parses prints in RFC 1123 form to a text that parses to the
// same time.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "headers.h"
#include "http-date.h"

namespace {

void check_date(std::string_view text) {
    std::optional<time_t> t = http_date_parse(text);
    if (!t)
        return;
    struct tm tm {};
    time_t when = *t;
    if (!gmtime_r(&when, &tm) || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999)
        return;
    char printed[64];
    if (std::strftime(printed, sizeof printed, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0)
        fuzz::fail("a parsed date does not print");
    if (http_date_parse(printed) != t)
        fuzz::fail("a printed date parses to another time");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    int64_t length = -1;
    if (header_value_number(text, &length) == 1 && length < 0)
        fuzz::fail("a negative Content-Length accepted");

    // The caller judges the order of the numbers; read, they are never
    // negative but for an unknown total (-1) or the bare total of "*/N".
    content_range_value range;
    if (header_value_content_range(text, &range) == 1 &&
        ((range.first < 0) != (range.last < 0) || range.first < -1 || range.length < -1 ||
         (range.first < 0 && range.length < 0)))
        fuzz::fail("an accepted range that is neither a range nor a bare total");

    std::optional<std::string> copy;
    header_value_copy(text, &copy);
    int flag = 0;
    header_value_accept_ranges(text, &flag);
    header_value_keep_alive(text, &flag);
    std::optional<std::string> type;
    header_value_content_type(text, &type);

    // The whole input as a header line, and as a status line.
    header_dispatch(text, "Content-Range", header_value_content_range, &range);
    header_dispatch(text, "Content-Length", header_value_number, &length);
    std::optional<std::string_view> reason;
    int status = status_line_parse(text, reason);
    if (status != -1 && (status < 0 || status > 999))
        fuzz::fail("a status code of more than three digits");
    if (reason && (reason->data() < text.data() ||
                   reason->data() + reason->size() > text.data() + text.size()))
        fuzz::fail("a reason phrase outside the line");

    check_date(text);
    (void)date_tail_ok(text);
    return 0;
}
