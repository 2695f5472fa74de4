#include "link_check.h"

#include <filesystem>
#include <regex>

#include "test_data.h"

namespace vrelt_test {

namespace {

std::string entities_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            out += text[i];
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name.size() > 1 && name[0] == '#')
            out += static_cast<char>(std::stoi(std::string(name.substr(1))));
        else {
            out += text[i];
            continue;
        }
        i = semi;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool has_scheme(std::string_view value) {
    size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = value[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> page_link_values(std::string_view html) {
    static const std::regex attribute(
        R"re(\b(href|src|lowsrc|background|content)\s*=\s*("[^"]*"|'[^']*'|[^\s>"']+))re",
        std::regex::icase);
    std::vector<std::string> values;
    std::string text(html);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), attribute);
         it != std::sregex_iterator(); ++it) {
        std::string raw = (*it)[2].str();
        if (raw.front() == '"' || raw.front() == '\'')
            raw = raw.substr(1, raw.size() - 2);
        std::string value = entities_decode(raw);
        std::string name = (*it)[1].str();
        if (name == "content" || name == "CONTENT") {
            // Only a refresh's "N; URL=..." carries a link.
            static const std::regex refresh(R"re(^\s*\d+\s*;\s*[uU][rR][lL]\s*=\s*(.*)$)re");
            std::smatch m;
            if (!std::regex_match(value, m, refresh))
                continue;
            value = m[1].str();
        }
        values.push_back(value);
    }
    return values;
}

std::optional<std::string> file_link_target(const std::string& page, std::string_view value) {
    if (has_scheme(value))
        return std::nullopt;
    size_t cut = value.find_first_of("#?");
    std::string path = percent_decoded(value.substr(0, cut));
    std::filesystem::path base = std::filesystem::path(page).parent_path();
    std::filesystem::path joined = path.empty() ? std::filesystem::path(page) : base / path;
    return joined.lexically_normal().string();
}

std::vector<std::string> broken_local_links(const std::string& root) {
    std::vector<std::string> broken;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = entry.path().string();
        if (!entry.is_regular_file() || !(name.ends_with(".html") || name.ends_with(".htm")))
            continue;
        for (const std::string& value : page_link_values(read_file(name))) {
            if (value.starts_with("http://") || value.starts_with("https://"))
                continue;
            // Other schemes (mailto:, javascript:) are no links to files.
            std::optional<std::string> target = file_link_target(name, value);
            if (target && !std::filesystem::exists(*target))
                broken.push_back(name + ": " + value);
        }
    }
    return broken;
}

} // namespace vrelt_test
