// What a run accumulates and holds open, apart from the settings the user gave
// (options.h): the download totals, the output document, the log's flush
// hold and the sites of the URLs the user gave. The retrieval driver and the
// main program own it; nothing else writes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

struct run_state {
    uint64_t downloaded = 0; // bytes so far; stops at all ones
    bool downloaded_overflow = false;
    int downloaded_files = 0;
    // The open output document, or null; opened and closed by the main program.
    FILE* output_document_stream = nullptr;
    bool output_document_is_file = false; // the output document is a regular file
    bool no_flush = false;                // the log calls skip flushing while set
    // The sites (scheme, host and port) of the URLs the user gave, as keys of
    // user_url_note (retr.h): the only sites the login settings go to.
    std::unordered_set<std::string> user_sites;
    // Set when anything the run meant to write on the local side could not be
    // written (a document, a conversion or backup, the cookie file, the log):
    // the run then ends with status 1, whatever the remote results.
    bool local_write_failed = false;
};

// The state of this run; the main program's clean-up puts it back to the start.
inline run_state run;

// Records a failure to write on the local side (see run_state::local_write_failed).
inline void local_write_failure_note() {
    run.local_write_failed = true;
}
