/*
 * Builds the title texts for this process's task-list entry and passes them to a replaceable
 * backend. The modes share one static state: TITLE_INIT fills it from the backend's query, and the
 * URL, progress and restore modes return early unless that found an entry with non-zero
 * visibility. Progress texts end with the file name saved by the last TITLE_URL, so a URL has to
 * come first for the brackets to hold anything.
 */
#include "os2/title.h"

#include <unistd.h>

#include <utility>

namespace {

// Longest part of a URL shown in a URL title.
constexpr std::size_t url_shown_length = 51;

task_list_backend default_backend() {
    // No task list on this platform: no process ever has an entry.
    return task_list_backend{[](long) -> std::optional<task_list_entry> { return std::nullopt; },
                             [](const std::string&) {}};
}

struct title_state {
    task_list_backend backend = default_backend();
    bool have_entry = false; // the query found an entry
    task_list_entry entry;   // our copy of the entry
    std::optional<std::string> starting_title;
    std::string url_text;  // first characters of the last URL shown
    std::string base_name; // file name of the last URL shown
};

title_state& state() {
    static title_state s;
    return s;
}

bool entry_present(const title_state& s) {
    return s.have_entry && s.entry.visibility != 0;
}

// Cuts the text before storing it, so our copy and the backend's text stay the same.
void change_entry(title_state& s, std::string title) {
    if (title.size() > title_max_length)
        title.resize(title_max_length);
    s.entry.title = std::move(title);
    if (s.backend.change)
        s.backend.change(s.entry.title);
}

} // namespace

void title_set_backend(task_list_backend backend) {
    title_state& s = state();
    // The fresh state already carries the default backend, which stays when both given functions
    // are empty.
    s = title_state{};
    if (backend.query || backend.change)
        s.backend = std::move(backend);
}

void title_update(title_mode mode, std::string_view text) {
    title_state& s = state();
    switch (mode) {
    case TITLE_INIT: {
        std::optional<task_list_entry> found;
        if (s.backend.query)
            found = s.backend.query(static_cast<long>(getpid()));
        s.have_entry = found.has_value();
        if (found) {
            s.entry = std::move(*found);
            if (s.entry.visibility != 0)
                s.starting_title = s.entry.title;
        }
        break;
    }
    case TITLE_URL: {
        if (!entry_present(s) || text.empty())
            return;
        s.url_text = std::string(text.substr(0, url_shown_length));
        std::size_t slash = text.rfind('/');
        s.base_name = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
        // At most 7 + 51 + 1 = 59 characters, so the closing bracket survives the limit of 63.
        change_entry(s, "VRelt [" + s.url_text + "]");
        break;
    }
    case TITLE_PROGRESS: {
        if (!entry_present(s) || text.empty())
            return;
        std::string title = "VRelt: ";
        title.append(text);
        title += " [";
        title += s.base_name;
        title += "]";
        change_entry(s, std::move(title));
        break;
    }
    case TITLE_RESTORE: {
        if (!entry_present(s) || !s.starting_title)
            return;
        std::string title = std::move(*s.starting_title);
        // Without a starting title a second restore returns early, until another TITLE_INIT
        // remembers one.
        s.starting_title.reset();
        s.base_name.clear();
        change_entry(s, std::move(title));
        break;
    }
    }
}
