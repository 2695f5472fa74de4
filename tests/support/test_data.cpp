/*
 * Turns bytes, streams, files and directories into strings that a test can compare directly, and
 * builds test input of a wanted size or line ending. The functions keep no state between calls,
 * and the MD5 helper passes its digest through the hex helper. File errors are not reported as
 * such: a directory that cannot be opened gives an empty list.
 */
#include "test_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <openssl/evp.h>

namespace vrelt_test {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // One generator step is spent per byte and the cast keeps its low 8 bits, so with one seed a
    // shorter string is a prefix of a longer one.
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string hex_text(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High four bits first: 0x3f gives '3' and then 'f'.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string reference_md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    return hex_text(digest, len);
}

std::string stream_text(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0)
        out.append(buf, n);
    std::fseek(stream, 0, SEEK_END);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string repeated(std::string_view unit, size_t size) {
    std::string s;
    s.reserve(size + unit.size());
    // Whole units only, so the result may overshoot: "abc" with size 4 gives "abcabc". The unit
    // must not be empty when size is above 0.
    while (s.size() < size)
        s += unit;
    return s;
}

std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace vrelt_test
