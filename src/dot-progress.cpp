#include "dot-progress.h"

#include "dot-progress-internal.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "retr.h"
#include "utils.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// Sizes and counts here never go below 0; they saturate instead of wrapping, so an
// extreme geometry draws fewer lines rather than wrong ones.
int64_t saturating_add(int64_t a, int64_t b) {
    return a > int64_max - b ? int64_max : a + b;
}

int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? int64_max : product;
}

struct dot_state {
    // The geometry, taken from the options at the start (each at least 1).
    int64_t dot_bytes = 1;
    int64_t spacing = 1;
    int64_t per_line = 1;
    int64_t line_bytes = 1;
    int64_t pending = 0;      // received, not yet drawn: below dot_bytes between calls
    int64_t initial_skip = 0; // restart offset, until the first line is complete
    int64_t dots = 0;         // dots in the current line
    int64_t lines = 0;        // complete lines, the skipped ones included
    int64_t last_ms = 0;      // clock reading at the end of the previous line
    int64_t line_ms = 0;      // duration of the last complete line
    // The dots of a whole line with their blanks, made at the start when a line is
    // short enough; with small dots most lines are drawn whole, from this.
    std::string full_line;
};

constexpr int64_t full_line_limit = 4096;

dot_state state;

// The run's timer and the clock that tests put in its place.
std::optional<timer> run_timer;
std::function<int64_t()> test_clock;

void clock_restart() {
    if (!run_timer)
        run_timer = timer_new();
    else
        timer_reset(*run_timer);
}

int64_t clock_read() {
    if (test_clock)
        return test_clock();
    return run_timer ? timer_elapsed_ms(*run_timer) : 0;
}

// The only place that touches the log's flush setting: while held, the log does not
// flush after each message.
void log_flush_hold(bool hold) {
    log_no_flush_set(hold);
}

// The text of one display call, logged once at its end. Kept between calls so that
// its storage is reused.
struct frame {
    std::string& text;
    int64_t expected;
    std::optional<int64_t> reading; // the clock, read once per call when needed

    int64_t now() {
        if (!reading)
            reading = clock_read();
        return *reading;
    }
};

// n (not negative) right-aligned in `width` characters, as "%*lld" would write it.
void append_number(std::string& text, int64_t n, size_t width) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, n);
    size_t length = static_cast<size_t>(result.ptr - digits);
    if (length < width)
        text.append(width - length, ' ');
    text.append(digits, length);
}

void percentage_append(std::string& text, int64_t bytes, int64_t expected) {
    if (expected <= 0)
        return;
    bytes = std::max<int64_t>(bytes, 0);
    int64_t percent;
    if (bytes <= int64_max / 100) {
        percent = bytes * 100 / expected;
    } else {
        __int128 wide = static_cast<__int128>(bytes) * 100 / expected;
        percent = static_cast<int64_t>(std::min<__int128>(wide, int64_max));
    }
    append_number(text, percent, 3);
    text += '%';
}

// "\n%5lldK": the kilobytes before the line.
void line_start_append(std::string& text, int64_t bytes_before) {
    text += '\n';
    append_number(text, bytes_before / 1024, 5);
    text += 'K';
}

// " @" and the fixed-width rate. Consecutive lines often have the same bytes and
// time (several lines complete within one chunk with small dots), so the last text
// is kept.
void rate_append(std::string& text, int64_t bytes, int64_t ms) {
    static int64_t cached_bytes = -1;
    static int64_t cached_ms = -1;
    static std::string cached_text;
    if (bytes != cached_bytes || ms != cached_ms) {
        cached_text = rate_text(bytes, ms, 1);
        cached_bytes = bytes;
        cached_ms = ms;
    }
    text += " @";
    text += cached_text;
}

void line_complete(dot_state& s, frame& f) {
    int64_t now = f.now();
    s.line_ms = now - s.last_ms;
    s.last_ms = now;
    s.dots = 0;
    s.lines += 1;
    int64_t done = saturating_mul(s.lines, s.line_bytes);
    percentage_append(f.text, done, f.expected);
    // The first line's rate leaves out what a continued download skipped.
    rate_append(f.text, s.line_bytes - s.initial_skip % s.line_bytes, s.line_ms);
    s.initial_skip = 0;
    line_start_append(f.text, done);
}

// Draws a dot for every dot_bytes of the pending bytes, each group after a blank,
// a whole group at a time; true when it drew any.
bool pending_draw(dot_state& s, frame& f, char dot) {
    int64_t count = s.pending / s.dot_bytes;
    if (count == 0)
        return false;
    s.pending -= count * s.dot_bytes;
    while (count > 0) {
        if (s.dots == 0 && count >= s.per_line && dot == '.' && !s.full_line.empty()) {
            f.text += s.full_line;
            s.dots = s.per_line;
            count -= s.per_line;
            line_complete(s, f);
            continue;
        }
        int64_t in_group = s.dots % s.spacing;
        if (in_group == 0)
            f.text += ' ';
        int64_t run = std::min({count, s.spacing - in_group, s.per_line - s.dots});
        f.text.append(static_cast<size_t>(run), dot);
        s.dots += run;
        count -= run;
        if (s.dots == s.per_line)
            line_complete(s, f);
    }
    return true;
}

bool transfer_start(dot_state& s, frame& f, int64_t restart) {
    s = dot_state{};
    s.dot_bytes = std::max<int64_t>(opt.dotbytes, 1);
    s.spacing = std::max(opt.dotspacing, 1);
    s.per_line = std::max(opt.dotsinline, 1);
    s.line_bytes = saturating_mul(s.dot_bytes, s.per_line);
    if (s.per_line + s.per_line / s.spacing + 1 <= full_line_limit) {
        for (int64_t i = 0; i < s.per_line; ++i) {
            if (i % s.spacing == 0)
                s.full_line += ' ';
            s.full_line += '.';
        }
    }
    clock_restart();
    s.initial_skip = restart;
    if (restart >= s.line_bytes) {
        s.lines = restart / s.line_bytes;
        f.text += "\n          [ skipping ";
        append_number(f.text, s.lines * s.line_bytes / 1024, 0);
        f.text += "K ]";
    }
    line_start_append(f.text, s.lines * s.line_bytes);
    // The skipped part of the current line is drawn at once, with commas.
    s.pending = restart % s.line_bytes;
    return pending_draw(s, f, ',');
}

bool transfer_update(dot_state& s, frame& f, int64_t bytes) {
    s.pending = saturating_add(s.pending, bytes);
    return pending_draw(s, f, '.');
}

// Blanks in place of the missing dots (one more for each group start among them),
// the percentage and the rate of the unfinished line.
void transfer_finish(dot_state& s, frame& f) {
    s.line_ms = f.now() - s.last_ms;
    auto group_starts_below = [&](int64_t position) {
        return position / s.spacing + (position % s.spacing != 0 ? 1 : 0);
    };
    int64_t blanks =
        (s.per_line - s.dots) + group_starts_below(s.per_line) - group_starts_below(s.dots);
    f.text.append(static_cast<size_t>(blanks), ' ');
    int64_t in_line = saturating_add(saturating_mul(s.dots, s.dot_bytes), s.pending);
    percentage_append(f.text, saturating_add(saturating_mul(s.lines, s.line_bytes), in_line),
                      f.expected);
    rate_append(f.text, in_line - s.initial_skip % s.line_bytes, s.line_ms);
    f.text += "\n\n";
}

} // namespace

int dot_progress_show(int64_t bytes, int64_t expected, int mode) {
    static std::string text;
    text.clear();
    frame f{text, expected, std::nullopt};
    bytes = std::max<int64_t>(bytes, 0);

    if (mode == PROGRESS_FINISH) {
        transfer_finish(state, f);
        log_text(LEVEL_VERBOSE, text);
        return 0;
    }
    log_flush_hold(true);
    bool drew =
        mode == PROGRESS_START ? transfer_start(state, f, bytes) : transfer_update(state, f, bytes);
    if (!text.empty())
        log_text(LEVEL_VERBOSE, text);
    log_flush_hold(false);
    if (drew)
        log_flush();
    return drew ? 1 : 0;
}

void percentage_print(int64_t bytes, int64_t expected) {
    std::string text;
    percentage_append(text, bytes, expected);
    log_text(LEVEL_VERBOSE, text);
}

void dot_progress_set_clock(std::function<int64_t()> elapsed_ms) {
    test_clock = std::move(elapsed_ms);
}
