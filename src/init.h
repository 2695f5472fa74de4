// The command table shared by startup files and command-line options, its
// value parsers, and the startup files themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <netinet/in.h>

// Where a value parser stores its result: a field of the option record, or
// nothing for the special parsers, which write their fields themselves.
using option_field = std::variant<std::monostate, int*, int64_t*, std::optional<std::string>*,
                                  std::vector<std::string>*, std::optional<sockaddr_in>*>;

// A value parser: checks and converts `value` for `key`, stores it into the
// field; 1 on success, 0 after printing its own message.
using value_parser = int (*)(std::string_view key, std::string_view value,
                             const option_field& field);

struct command_row {
    const char* keyword;
    option_field field;
    value_parser parser;
};

// The rows, sorted by keyword in ascending byte order.
extern const std::span<const command_row> command_table;

// Set while the lines of a startup file are applied.
extern int in_startup_file;

// Index of the row whose keyword equals `key` ignoring case, or -1.
int command_find(std::string_view key);

// Applies one setting through the command table: 1 on success, 0 after a
// message (an unknown key prints the BUG line).
int option_set(std::string_view key, std::string_view value);

// Value parsers.
int value_on_off(std::string_view key, std::string_view value, const option_field& field);
int value_lockable_on_off(std::string_view key, std::string_view value, const option_field& field);
int value_number(std::string_view key, std::string_view value, const option_field& field);
int value_number_or_inf(std::string_view key, std::string_view value, const option_field& field);
int value_positive_number(std::string_view key, std::string_view value, const option_field& field);
int value_string(std::string_view key, std::string_view value, const option_field& field);
int value_file_name(std::string_view key, std::string_view value, const option_field& field);
int value_list(std::string_view key, std::string_view value, const option_field& field);
int value_directory_list(std::string_view key, std::string_view value, const option_field& field);
int value_byte_count(std::string_view key, std::string_view value, const option_field& field);
int value_positive_byte_count(std::string_view key, std::string_view value,
                              const option_field& field);
int value_time_period(std::string_view key, std::string_view value, const option_field& field);
int value_ip_address(std::string_view key, std::string_view value, const option_field& field);
int value_dirstruct(std::string_view key, std::string_view value, const option_field& field);
int value_recursive(std::string_view key, std::string_view value, const option_field& field);
int value_mirror(std::string_view key, std::string_view value, const option_field& field);
int value_htmlify(std::string_view key, std::string_view value, const option_field& field);
int value_dot_style(std::string_view key, std::string_view value, const option_field& field);
int value_header(std::string_view key, std::string_view value, const option_field& field);
int value_user_agent(std::string_view key, std::string_view value, const option_field& field);

// The decimal value of a text of digits only; -1 when it is empty, holds
// anything but digits, or does not fit in 63 bits.
int64_t decimal_parse(std::string_view text);

// 1 when `text` is a header line: a name without blanks, a ':', and no CR or LF anywhere.
int header_line_valid(std::string_view text);

// Startup files.

// Defaults, then the system startup file, then the user's.
void options_initialize();

// Splits one startup-file line: 1 with key (without '_' and '-') and value;
// 0 when malformed or the key is unknown; -1 for a blank line or a comment.
int startup_line_parse(std::string_view line, std::string& key, std::string& value);

// Applies every line of the named file.
void startup_file_run(const std::string& file);

// HOME, else the home directory of the user's password entry, else none.
std::optional<std::string> home_directory();

// The user's startup file: the file named by VRELTRC (which must exist: the
// program ends with status 1 otherwise), else .vreltrc in the home directory
// when it exists; none otherwise.
std::optional<std::string> user_startup_file_name();

// ETC/.vreltrc when ETC is set and not empty, else /etc/.vreltrc.
std::string system_startup_file_name();
