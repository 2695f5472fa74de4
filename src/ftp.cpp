#include "ftp.h"

#include "log.h"
#include "url.h"

retrieval_result ftp_retrieve(const retrieval_request& request) {
    std::string shown = url_string(*request.url, true);
    log_format(LEVEL_NOT_QUIET, "%s: FTP retrieval is not available yet.\n", shown.c_str());
    retrieval_result result;
    result.status = RC_UNEXPECTED_RESPONSE;
    return result;
}
