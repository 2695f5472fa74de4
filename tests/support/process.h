// A small runner for the built programs: start one with arguments, an
// environment, a working directory and optional standard input; capture its
// standard output, standard error and exit status, within a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct process_options {
    std::vector<std::string> args; // arguments after the program name
    // The child inherits the test's environment, minus `env_unset`, plus `env_set`.
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::string cwd;                       // empty: the test's working directory
    std::optional<std::string> stdin_data; // none: the child's standard input is /dev/null
    bool stdin_keep_open = false;          // leave the input open after stdin_data
    bool stdin_closed = false;             // the child starts without a standard input
    // A signal sent to the child (0: none) once `signal_after` has passed and,
    // when `signal_on_output` is given, that text has appeared on its standard
    // output or error.
    int signal_number = 0;
    std::chrono::milliseconds signal_after{0};
    std::optional<std::string> signal_on_output;
    // A second signal (0: none), sent `second_signal_gap` after the first (a
    // supervisor's stop right after a Ctrl-C) or, when `second_signal_on_file`
    // names a file, as soon as that file is no longer empty (within a second).
    int second_signal = 0;
    std::chrono::microseconds second_signal_gap{0};
    std::optional<std::string> second_signal_on_file;
    // Closes the child's standard input this long after the signal was sent.
    std::optional<std::chrono::milliseconds> stdin_close_after_signal;
    // The child's standard error is a terminal (a pseudo-terminal in raw mode).
    bool stderr_terminal = false;
    // The child's standard output is a pipe that is full when it starts and
    // that nobody reads (a reader that stopped): a write there waits for
    // ever. `out` stays empty; the run ends when the child exits.
    bool stdout_unread = false;
    // The child's standard error is its standard output (`2>&1`).
    bool stderr_to_stdout = false;
    // Signals the child starts with ignored (SIG_IGN survives exec).
    std::vector<int> ignored_signals;
    // The largest file the child may write (RLIMIT_FSIZE), none: unlimited. A
    // write past it raises SIGXFSZ, which the programs ignore, so that the
    // write fails with EFBIG (ignored_signals does so for any child).
    std::optional<long long> file_size_limit;
    // Return once the child has exited (with the output it left in the pipes, and
    // after stdin_data was written) instead of waiting for the end of its output:
    // a process that it leaves behind may hold the pipes open.
    bool return_on_exit = false;
    std::chrono::milliseconds time_limit{20000};
    std::optional<std::string> argv0; // argv[0]; the program path when none
};

struct process_result {
    int exit_status = -1; // exit status, or -1 when the child did not exit normally
    int term_signal = 0;  // signal that ended the child, or 0
    bool timed_out = false;
    bool signal_sent = false; // the signal of process_options was sent
    std::string out;
    std::string err;
};

// Runs `program` (a path) and waits for it. A child still running at the time
// limit is killed (SIGKILL) and reported with timed_out set.
process_result process_run(const std::string& program, const process_options& options);

// A temporary directory, removed with everything in it when the owner goes.
class scoped_temp_dir {
  public:
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;

    const std::string& path() const { return path_; }
    // Path of `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `contents` into `name` inside the directory (parents must exist).
    void write(const std::string& name, const std::string& contents) const;
    // Reads `name` inside the directory; none when it cannot be read.
    std::optional<std::string> read(const std::string& name) const;

  private:
    std::string path_;
};

// A temporary directory that is the working directory while it lives; the
// previous working directory is restored before the directory is removed.
class scoped_work_dir : public scoped_temp_dir {
  public:
    scoped_work_dir();
    ~scoped_work_dir();

  private:
    std::string old_cwd_;
};

// A temporary directory laid out for runs of a program: "home" (its HOME),
// "etc" (its ETC) and "work" (its working directory), all made at once.
class program_sandbox : public scoped_temp_dir {
  public:
    program_sandbox();
    // Options for a run with `args` in the sandbox: the startup file named by
    // VRELTRC, POSIXLY_CORRECT and the proxy settings of the test's own
    // environment are unset, then `env` is set on top of it.
    process_options options(std::vector<std::string> args,
                            const std::map<std::string, std::string>& env = {}) const;
};

// Options for a run with `args` in `dir` (its working directory and HOME)
// that trusts exactly the test CA (SSL_CERT_FILE; SSL_CERT_DIR unset), with
// VRELTRC and the proxy settings of the test's own environment unset.
process_options test_ca_run_options(const std::string& dir, std::vector<std::string> args);

// A port on 127.0.0.1 on which nothing listens (it was bound and let go).
int closed_loopback_port();
