// The classic dot display of vreltdot: every `dotbytes` received bytes draw one dot,
// the dots of a line come in groups of `dotspacing` (each group after a blank), and
// every line of `dotsinline` dots ends with the percentage reached (when the length is
// known) and the rate of that line alone; each line starts with the kilobytes received
// before it. A continued download first says how much it skipped, and draws the part
// of the skipped bytes that falls into the current line with ',' instead of '.'.
//
// Everything goes to the log at LEVEL_VERBOSE; each call builds its text in full and
// logs it once. The task-list title shows no progress in this display.
#pragma once

#include <cstdint>

// mode, as the progress_mode values: 1 start, 0 update, 2 finish.
// bytes: the restart offset at the start (bytes already in the file), the new bytes
// at an update, ignored at the finish; expected: the length of the whole file, 0 when
// unknown. Returns 1 when a start or an update drew at least one dot, else 0; the log
// is flushed exactly then. A start resets the display; an unfinished transfer is
// simply forgotten by the next start. A geometry option below 1 counts as 1.
int dot_progress_show(int64_t bytes, int64_t expected, int mode);

// Logs "%3d%%" with 100 x bytes / expected (truncated; computed without overflow,
// saturating) at LEVEL_VERBOSE; nothing when expected is not positive.
void percentage_print(int64_t bytes, int64_t expected);
