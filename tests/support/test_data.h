// Data helpers shared by the tests: reproducible pseudo-random bytes, an MD5
// independent of the program's own, the whole text of a stdio stream, files
// read and written whole, the entries of a directory, and CR LF line ends for transcripts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vrelt_test {

// n pseudo-random bytes, the same for the same seed (std::mt19937).
std::string random_bytes(size_t n, unsigned seed);

// Lower-case hex digits of the bytes.
std::string hex_text(const unsigned char* bytes, size_t n);

// The MD5 of text in lower-case hex, computed by OpenSSL.
std::string reference_md5_hex(std::string_view text);

// Everything written to the stream so far, read from its start (flushed
// first); the stream is left positioned at its end for further writes.
std::string stream_text(FILE* stream);

// The bytes of the file at path ("" when it cannot be read).
std::string read_file(const std::string& path);

// Makes content the whole of the file at path (created or truncated).
void write_file(const std::string& path, std::string_view content);

// The text with every "\n" written "\r\n": protocol transcripts are written as
// raw string literals with plain line ends and turned into wire bytes here.
std::string crlf(std::string_view text);

// `unit` repeated until the text is at least `size` bytes long.
std::string repeated(std::string_view unit, size_t size);

// The names of the entries of the directory at path, sorted (none when it
// cannot be read): what a run left there, temporary files included.
std::vector<std::string> directory_names(const std::string& path);

} // namespace vrelt_test
