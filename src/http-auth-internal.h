// Seams of the Digest answer for tests: a fixed client nonce, and a fresh
// count of nonce uses.
#ifndef VRELT_HTTP_AUTH_INTERNAL_H
#define VRELT_HTTP_AUTH_INTERNAL_H

#include <string>

using digest_cnonce_function = std::string (*)();

// Replaces the source of client nonces (by default 32 random hexadecimal
// digits); null restores the default.
void digest_cnonce_source_set(digest_cnonce_function source);
// Forgets the nonce last answered, so that the next answer counts 00000001.
void digest_nonce_count_reset();

#endif
