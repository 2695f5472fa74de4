// The task-list title: the entry of this process in the desktop's list of running
// programs shows the URL being fetched and the progress of the transfer, and gets its
// starting title back at the end.
//
// The texts are built here; a backend does the platform's work of finding the entry
// and changing its title. The default backend finds no entry (Linux has no task list),
// so every mode then does nothing. Tests install a fake backend to see the texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum title_mode {
    TITLE_RESTORE = -1, // put the starting title back (once)
    TITLE_URL = 0,      // show a URL
    TITLE_INIT = 1,     // find this process's entry and remember its title
    TITLE_PROGRESS = 2, // show a progress text beside the file name of the last URL
};

// Longest title an entry holds (its title field is 64 bytes with the terminating zero).
inline constexpr std::size_t title_max_length = 63;

// A copy of the task-list entry: its visibility and its title.
struct task_list_entry {
    int visibility = 0;
    std::string title;
};

// The platform operations. `query` finds the entry of the process with the given id
// (none when it has no entry); `change` makes the given text the entry's title.
struct task_list_backend {
    std::function<std::optional<task_list_entry>(long pid)> query;
    std::function<void(const std::string& title)> change;
};

// Installs a backend (an empty one stands for the platform's default) and forgets all
// title state, as at program start.
void title_set_backend(task_list_backend backend);

// The one entry point: `text` is the URL for TITLE_URL, the progress text for
// TITLE_PROGRESS, and ignored otherwise; an empty text counts as none. Never fails.
void title_update(title_mode mode, std::string_view text = {});
