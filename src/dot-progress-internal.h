// Internals of the dot display that tests reach.
#pragma once

#include <cstdint>
#include <functional>

// Replaces the display's clock: the function returns the milliseconds since the
// display's last start. An empty function puts back the real timer (made at the
// first start of the run, restarted at every start).
void dot_progress_set_clock(std::function<int64_t()> elapsed_ms);
