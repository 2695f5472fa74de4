// Internals of the command table exported for its tests: the rows, their
// value parsers and the small parsers they share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <netinet/in.h>

#include "init.h"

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

// Index of the row whose keyword equals `key` ignoring case, or -1.
int command_find(std::string_view key);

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
