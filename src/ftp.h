// The FTP client's entry point, called by the retrieval driver for every FTP URL
// that no proxy serves.
#pragma once

#include "retr.h"

// Retrieves what the FTP URL of the request names, over one control
// connection that it opens and closes:
// - a directory (empty file part) without request.recursive: its listing,
//   written as an HTML index unless the htmlify option is off;
// - a pattern with globbing on, or with request.recursive or time-stamping:
//   the listing and the entries it keeps (descending into directories when
//   recursive);
// - otherwise the one file, with retries.
// The URL's own credentials come first, then .netrc; the login and passwd
// options only when request.on_user_site, anonymous otherwise. A URL whose
// user, password, directory or file holds CR, LF or NUL is refused before
// anything is sent (RC_UNEXPECTED_RESPONSE).
//
// The status is RC_RETRIEVAL_OK on success; else the failure of the listing
// (a directory, a pattern, a recursive or time-stamping URL), of the index
// (RC_FILE_OPEN_ERROR, RC_FILE_WRITE_ERROR), or of the file a plain URL
// names (RC_TRIES_EXHAUSTED after retries, or a status not worth retrying:
// RC_NO_SUCH_FILE, RC_LOGIN_INCORRECT, RC_CONNECTION_REFUSED, ...). On
// success the flags hold DOC_RETRIEVED; local_file is the local name of a
// single file or of the index (not the output document's name).
retrieval_result ftp_retrieve(const retrieval_request& request);
