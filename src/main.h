// The main program's steps, callable one by one.
#pragma once

#include <string>
#include <vector>

#include "retr.h"
#include "version.h"

// What the command line gave besides the settings it applied.
struct command_line {
    std::vector<std::string> urls; // the URL arguments, in order
    bool append_log = false;       // -a was given: the log is appended to
    bool waitretry_given = false;  // --waitretry was given
};

// The program's name: argv[0] after its last '/'.
void exec_name_set(const char* argv0);

// Applies every option through the command table; help, version and usage
// errors end the program.
command_line command_line_parse(int argc, char** argv);

// The settings that depend on others.
void options_derive(bool waitretry_given);

// Contradictory settings and a missing URL end the program with status 1.
void options_check(const command_line& line);

// Opens the output document when one is named; failure ends the program.
void output_document_open();

// The program's protocol clients and link-conversion registrar, composed for
// retrieve_url_clients_install (main_program installs them first of all).
protocol_clients program_protocol_clients();

// Frees every table of the run and closes the output document.
void options_cleanup();

void usage_print();
void help_print();
void version_print();

// Handler of SIGHUP and SIGUSR1: asks the log to move into a new file.
void signal_redirect_output(int signal_number);

// The whole run; gives the exit status.
int main_program(int argc, char** argv);
