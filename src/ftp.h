// The FTP client's entry point, called by the retrieval driver for every FTP URL
// that no proxy serves.
#pragma once

#include "status.h"

struct url_record;

// Retrieves what the FTP URL u names. Clears the document flags and adds
// DOC_RETRIEVED on success; may set u.local. Returns RC_RETRIEVAL_OK on success.
status_code ftp_retrieve(url_record& u, int* dt);
