/*
 * Turns the byte counts and ticks of one running transfer into a status line that is redrawn in
 * place, and now and then into a title text. progress_show drives it: a start clears the shared
 * state ps, each update adds to its totals and rebuilds the texts, and a finish clears it again.
 * Since ps is the only state, it serves one transfer at a time, and updates without a start before
 * them would add to the previous totals. The small text functions keep nothing between calls.
 */
#include "progress.h"

#include "log.h"
#include "options.h"
#include "os2/title.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// Formats into a stack buffer first. vsnprintf returns the length the whole text needs, so a text
// of 128 characters or more is formatted again into a string of that size. A formatting error
// gives an empty text.
[[gnu::format(printf, 1, 2)]] std::string format_text(const char* fmt, ...) {
    char small[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n), '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Seconds that can be split into hours, minutes and seconds without overflow; a value
// that is no number (an unknown average) counts as 0.
double sane_seconds(double seconds) {
    // 1e15 seconds is about 2.8e11 hours, well within int64_t, and small enough for a double to
    // hold whole seconds exactly.
    constexpr double limit = 1e15;
    if (!std::isfinite(seconds))
        return seconds > 0 ? limit : seconds < 0 ? -limit : 0;
    return std::clamp(seconds, -limit, limit);
}

// The unit changes at decimal bounds but the divisor is binary, so at most three digits stand
// before the point in B and K: 999 gives "999B", 1000 gives "0.98K" and 1000000 gives "0.95M",
// padded on the left.
std::string size_text(int64_t n) {
    if (n > 999999)
        return format_text("%6.2fM", static_cast<double>(n) / 1048576.0);
    if (n > 999)
        return format_text("%6.2fK", static_cast<double>(n) / 1024.0);
    return format_text("%6lldB", static_cast<long long>(n));
}

std::string skipped_text(int64_t n) {
    return "(" + size_text(n) + ")";
}

std::string speed_text(double r) {
    if (r >= 1000000)
        return format_text("%6.2fM/s", r / 1048576.0);
    if (r >= 1000)
        return format_text("%6.2fK/s", r / 1024.0);
    return format_text("%6.2fB/s", r);
}

// 100 x position / length, truncated, for any 64-bit position and positive length.
long long percentage_of(int64_t position, int64_t length) {
    // The product is formed in 128 bits because position * 100 passes the 64-bit range from about
    // 9.2e16 bytes. Truncation keeps 999 of 1000 at 99, so 100 appears only when the whole length
    // is reached.
    return static_cast<long long>(static_cast<__int128>(position) * 100 / length);
}

struct progress_state {
    int64_t position = 0;
    // Leaves out the bytes skipped by a continued download, which position includes; the average
    // rate is based on this count.
    int64_t transfer_bytes = 0;
    // Ticks since the last title change, not since the start.
    int64_t title_ticks = 0;
    double seconds = 0;
    double average = 0;
    std::size_t line_length = 0; // of the longest line drawn, which a shorter one blanks out
    std::string size, skipped, rate, average_text, elapsed, time_left, percentage, title;
};

progress_state ps;

// Pairs with end_output: a return between the two would leave the no-flush setting on.
void begin_output() {
    log_no_flush_set(true);
}

void end_output() {
    log_no_flush_set(false);
    log_flush();
}

} // namespace

std::string hms_text(double seconds) {
    double s = sane_seconds(seconds);
    int64_t hours = static_cast<int64_t>(s / 3600);
    // Each part is taken from what the larger ones leave: 3725.9 seconds gives 1 hour, then 2
    // minutes from 125.9, then 5 seconds, so "01:02:05".
    int64_t minutes = static_cast<int64_t>((s - static_cast<double>(hours) * 3600) / 60);
    int64_t secs = static_cast<int64_t>(s - static_cast<double>(hours) * 3600 -
                                        static_cast<double>(minutes) * 60);
    return format_text("%02lld:%02lld:%02lld", static_cast<long long>(hours),
                       static_cast<long long>(minutes), static_cast<long long>(secs));
}

std::string eta_text(double seconds) {
    // Only an exact 0 is left out; 0.4 seconds still gives "00:00:00".
    if (seconds == 0)
        return {};
    return hms_text(seconds);
}

int progress_show(int64_t bytes, int64_t expected, int mode, int64_t ticks) {
    if (mode == PROGRESS_FINISH) {
        log_text(LEVEL_VERBOSE, "\n\n");
        ps = progress_state{};
        return 0;
    }

    begin_output();
    if (mode == PROGRESS_START) {
        ps = progress_state{};
        if (bytes > 0) {
            ps.position = bytes;
            ps.skipped = skipped_text(bytes);
            log_format(LEVEL_VERBOSE, "\n [ skipping %s ]", ps.skipped.c_str());
        } else {
            log_text(LEVEL_VERBOSE, "\n [ Starting transfer ]");
        }
        end_output();
        return 1;
    }

    if (ticks > 0) {
        // Ticks are hundredths of a second, hence the 100: 8192 bytes in 50 ticks are 16384 bytes
        // a second, shown as 16.00K/s.
        double rate = 100.0 * static_cast<double>(bytes) / static_cast<double>(ticks);
        ps.seconds += static_cast<double>(ticks) / 100.0;
        // transfer_bytes does not yet hold this update's bytes, so they are added here.
        ps.average = static_cast<double>(ps.transfer_bytes + bytes) / ps.seconds;
        ps.rate = speed_text(rate);
        ps.average_text = speed_text(ps.average);
    } else {
        // Bytes that were already buffered: no time passed, no rate to show.
        if (ps.average == 0)
            ps.average = static_cast<double>(bytes);
        // Nine characters, the width of a rate in B/s, so the columns after it keep their place.
        ps.rate = format_text("%9s", "n/a B/s");
        ps.average_text = ps.rate;
    }
    ps.position += bytes;
    ps.transfer_bytes += bytes;
    ps.size = size_text(ps.position);
    ps.elapsed = hms_text(ps.seconds);
    ps.title_ticks += ticks;

    std::string line =
        format_text("\r%s %s done at %s (av: %s), %s", ps.size.c_str(), ps.skipped.c_str(),
                    ps.rate.c_str(), ps.average_text.c_str(), ps.elapsed.c_str());
    // This test also keeps percentage_of from dividing by zero. With 1000 expected, 250 done and
    // an average of 50, the time left is 15 seconds and the percentage 25.
    if (expected > 0) {
        // Bytes that were only buffered say nothing of the time left: no
        // estimate before a measurable time has passed.
        ps.time_left = ps.seconds > 0
                           ? eta_text(static_cast<double>(expected - ps.position) / ps.average)
                           : std::string();
        ps.percentage = format_text("%3lld%%", percentage_of(ps.position, expected));
        if (ps.title_ticks > 200) {
            ps.title_ticks = 0;
            ps.title = format_text("%s (eta: %s) at %s of", ps.percentage.c_str(),
                                   ps.time_left.c_str(), ps.average_text.c_str());
            title_update(TITLE_PROGRESS, ps.title);
        }
        if (!ps.time_left.empty())
            line += " (" + ps.time_left + ")";
        line += " " + ps.percentage;
    } else {
        if (ps.title_ticks > 200) {
            ps.title_ticks = 0;
            ps.title = format_text("%s at %s of", ps.size.c_str(), ps.average_text.c_str());
            title_update(TITLE_PROGRESS, ps.title);
        }
    }
    // The line is rewritten in place: blanks cover what a longer one left.
    if (line.size() < ps.line_length)
        line.append(ps.line_length - line.size(), ' ');
    // The padding above means this length never shrinks during a transfer.
    ps.line_length = line.size();
    log_text(LEVEL_VERBOSE, line);
    end_output();
    return 1;
}
