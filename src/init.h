// Settings from the command table shared by startup files and command-line
// options, and the startup files themselves (the table's rows and value
// parsers: init-internal.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Set while the lines of a startup file are applied.
extern int in_startup_file;

// Applies one setting through the command table: 1 on success, 0 after a
// message (an unknown key prints the BUG line).
int option_set(std::string_view key, std::string_view value);

// Startup files.

// Defaults, then the system startup file, then the user's.
void options_initialize();

// Splits one startup-file line: 1 with key (without '_' and '-') and value;
// 0 when malformed or the key is unknown; -1 for a blank line or a comment.
int startup_line_parse(std::string_view line, std::string& key, std::string& value);

// Applies every line of the named file. False when it could not be opened or
// read to its end ("Cannot read FILE (ERROR).", on the standard error).
bool startup_file_run(const std::string& file);

// HOME, else the home directory of the user's password entry, else none.
std::optional<std::string> home_directory();

// The user's startup file: the file named by VRELTRC (which must exist: the
// program ends with status 1 otherwise, as it does in options_initialize when
// that file cannot be read), else .vreltrc in the home directory when it
// exists; none otherwise.
std::optional<std::string> user_startup_file_name();

// ETC/.vreltrc when ETC is set and not empty, else /etc/.vreltrc.
std::string system_startup_file_name();
