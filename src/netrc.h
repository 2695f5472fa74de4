// Login names and passwords per host from the user's .netrc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct netrc_entry {
    std::optional<std::string> host; // none for the default entry
    std::string login;
    std::optional<std::string> password;
};

// Completes the credentials a URL gave: `login` and `password` hold what the
// caller knows (or none) and may be filled from the entries. With `slack` 1 a
// missing login may be filled and the default entry serves as a fallback; with
// 0 only the password of a given login is completed. The file is read at the
// first call of the run, only with the netrc option on.
void netrc_lookup(std::string_view host, std::optional<std::string>& login,
                  std::optional<std::string>& password, int slack);

// The entries of the named file, in file order (empty when it cannot be read).
std::vector<netrc_entry> netrc_parse(const std::string& file);

// Forgets the entries read by netrc_lookup (and that they were read).
void netrc_list_free();
