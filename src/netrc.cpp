#include "netrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "init.h"
#include "log.h"
#include "options.h"
#include "utils.h"

namespace {

std::vector<netrc_entry> netrc_list;
// Tells "not tried yet" from "tried and found nothing", which an empty list alone could not.
bool netrc_loaded = false;

// The entry being read, and the finished ones.
struct netrc_reader {
    std::vector<netrc_entry> entries;
    std::optional<netrc_entry> current;
    bool current_has_login = false;

    // Finishes the current entry (dropped without a login) and starts a new one.
    void netrc_entry_push() {
        // Runs on each machine or default keyword and once at the end of the file. The first call
        // finds no current entry and merely starts one.
        if (current && current_has_login)
            entries.push_back(std::move(*current));
        current.emplace();
        current_has_login = false;
    }
};

// Splits one line (its line feed removed) into tokens; a token beginning
// with '#' ends the line.
std::vector<std::string> line_tokens(std::string_view line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (true) {
        while (i < line.size() && ascii_space(line[i]))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        bool quoted = line[i] == '"';
        if (quoted)
            ++i;
        std::string token;
        while (i < line.size()) {
            char c = line[i];
            if (quoted ? c == '"' : ascii_space(c))
                break;
            if (c == '\\') {
                ++i;
                if (i == line.size())
                    break;
                c = line[i];
            }
            token += c;
            ++i;
        }
        // The character that ended the token is skipped; after a quoted token,
        // that is the character after its closing quote.
        if (quoted && i < line.size())
            ++i;
        ++i;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

} // namespace

std::vector<netrc_entry> netrc_parse(const std::string& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!stream) {
        std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), file.c_str(),
                     std::strerror(errno));
        return {};
    }
    netrc_reader reader;
    // Declared outside the line loop, so a keyword ending one line takes its value from the first
    // token of a later one.
    std::string expecting; // the keyword whose value comes next, or empty
    bool in_macro = false;
    int line_number = 0;
    while (std::optional<std::string> raw = line_read(stream.get())) {
        ++line_number;
        std::string_view line(*raw);
        // Text from the first NUL byte on is ignored; without one, find gives npos and the whole
        // line stays.
        line = line.substr(0, line.find('\0'));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (in_macro) {
            // An empty line ends a macro body; the "\r" case is the same line in a file with CR LF
            // endings.
            if (line.empty() || line == "\r")
                in_macro = false;
            continue;
        }
        bool macro_starts = false;
        for (std::string& token : line_tokens(line)) {
            // A pending keyword claims the token before any keyword test, so "login machine" sets
            // the login to "machine".
            if (!expecting.empty()) {
                std::string keyword = std::move(expecting);
                // A moved-from string has no guaranteed content, so it is emptied explicitly;
                // otherwise the next token could be taken for a value too.
                expecting.clear();
                if (keyword == "machine") {
                    reader.netrc_entry_push();
                    reader.current->host = std::move(token);
                    continue;
                }
                if (!reader.current) {
                    std::fprintf(stderr,
                                 "%s: %s:%d: warning: \"%s\" token appears before any machine "
                                 "name\n",
                                 exec_name.c_str(), file.c_str(), line_number, keyword.c_str());
                } else if (keyword == "login") {
                    reader.current->login = std::move(token);
                    reader.current_has_login = true;
                } else if (keyword == "password") {
                    reader.current->password = std::move(token);
                }
                // Checked outside the chain above, so a macro defined before any machine draws the
                // warning but still has its body skipped. The value of account is consumed without
                // being stored.
                if (keyword == "macdef")
                    macro_starts = true;
                continue;
            }
            if (token == "machine" || token == "login" || token == "password" ||
                token == "account" || token == "macdef") {
                expecting = token;
            } else if (token == "default") {
                reader.netrc_entry_push();
            } else {
                std::fprintf(stderr, "%s: %s:%d: unknown token \"%s\"\n", exec_name.c_str(),
                             file.c_str(), line_number, token.c_str());
            }
        }
        // Skipping starts with the next line; tokens after the macro's name on this line are still
        // parsed.
        if (macro_starts)
            in_macro = true;
    }
    // A read error is only reported; entries gathered up to that point are still returned.
    if (std::ferror(stream.get()))
        std::fprintf(stderr, "%s: Cannot read %s (%s).\n", exec_name.c_str(), file.c_str(),
                     std::strerror(errno ? errno : EIO));
    // No keyword follows the last entry, so it has to be pushed here or it would be lost.
    reader.netrc_entry_push();
    // A member is not moved implicitly on return; without std::move the list would be copied.
    return std::move(reader.entries);
}

// Fills in login and password from the first entry for the host, or leaves them as they were. A
// nonzero slack allows a search without a login and the use of the default entry.
void netrc_lookup(std::string_view host, std::optional<std::string>& login,
                  std::optional<std::string>& password, int slack) {
    if (!opt.netrc)
        return;
    if (!netrc_loaded) {
        // Set before the attempt, so a missing home directory or file is not looked for again on
        // every call.
        netrc_loaded = true;
        if (std::optional<std::string> home = home_directory()) {
            std::string file = *home + "/.netrc";
            struct stat st;
            if (stat(file.c_str(), &st) == 0)
                netrc_list = netrc_parse(file);
        }
    }
    if (netrc_list.empty())
        return;
    if (login && password)
        return;
    if (!login && !slack)
        return;
    for (const netrc_entry& entry : netrc_list) {
        if (!entry.host || !equal_nocase(*entry.host, host))
            continue;
        if (login) {
            // With a login given, the password is taken only if the entry's login is the same.
            // Either way the first entry for the host settles the search, and later ones for it
            // are not tried.
            if (entry.login == *login)
                password = entry.password;
        } else {
            login = entry.login;
            if (entry.password)
                password = entry.password;
        }
        return;
    }
    // The default entry is used only when no login was given, so its password is never paired with
    // the caller's login.
    if (!slack || login)
        return;
    for (const netrc_entry& entry : netrc_list) {
        if (entry.host)
            continue;
        login = entry.login;
        // Unlike a host's entry, the default one does not replace a password the caller already
        // has.
        if (!password)
            password = entry.password;
        return;
    }
}

void netrc_list_free() {
    netrc_list.clear();
    // clear() keeps the capacity, so the vector is also asked to give its memory back. With the
    // flag reset, a later lookup reads the file afresh.
    netrc_list.shrink_to_fit();
    netrc_loaded = false;
}
