/*
 * Clears the flags, logs that the URL cannot be fetched, and returns RC_UNEXPECTED_RESPONSE.
 */
#include "ftp.h"

#include "log.h"
#include "url.h"

status_code ftp_retrieve(url_record& u, int* dt) {
    if (dt)
        *dt = 0;
    std::string shown = url_string(u, true);
    log_format(LEVEL_NOT_QUIET, "%s: FTP retrieval is not available yet.\n", shown.c_str());
    return RC_UNEXPECTED_RESPONSE;
}
