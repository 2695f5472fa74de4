// The one-line rate and time-left display of a transfer: a line rewritten in place with
// the bytes so far, the part a continued download skipped, the current and average
// rates, the elapsed time and, when the length is known, the time left and the
// percentage. Every two seconds of transfer time it also puts a short progress text
// into the task-list title.
#pragma once

#include <cstdint>
#include <string>

enum progress_mode {
    PROGRESS_UPDATE = 0,
    PROGRESS_START = 1,
    PROGRESS_FINISH = 2,
};

// bytes: the restart offset at the start, the new bytes at an update, 0 at the finish;
// expected: the length of the whole file, 0 when unknown; ticks: hundredths of a second
// since the last update. Returns 1 for a start or an update, 0 for the finish. The
// time left is shown only once some time has passed and while it is not 0 (never an
// empty "()"); a line shorter than one drawn before ends in blanks that cover it.
int progress_show(int64_t bytes, int64_t expected, int mode, int64_t ticks);

// A number of seconds as "hh:mm:ss" (each part truncated; hours as wide as they need).
std::string hms_text(double seconds);
// The same, except that exactly 0 seconds gives the empty text.
std::string eta_text(double seconds);

// The display that the body copy drives, chosen when the program is built. The rate
// display is shown at most about five times a second (the body copy throttles it),
// and once more at the end with every byte; the
// dot build's display is shown on every chunk, without throttling.
#ifdef VRELT_DOT_DISPLAY
#include "dot-progress.h"
inline constexpr bool body_display_throttled = false;
inline int body_display_show(int64_t bytes, int64_t expected, int mode, int64_t) {
    return dot_progress_show(bytes, expected, mode);
}
#else
inline constexpr bool body_display_throttled = true;
inline int body_display_show(int64_t bytes, int64_t expected, int mode, int64_t ticks) {
    return progress_show(bytes, expected, mode, ticks);
}
#endif
