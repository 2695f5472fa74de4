// The FTP client's entry point, called by the retrieval driver for every FTP URL
// that no proxy serves.
#pragma once

#include "retr.h"

// Retrieves what the FTP URL of the request names (request.recursive says
// whether a directory may be recursed into). On success the result has
// RC_RETRIEVAL_OK, DOC_RETRIEVED and the local file name; the flags are empty
// otherwise.
retrieval_result ftp_retrieve(const retrieval_request& request);
