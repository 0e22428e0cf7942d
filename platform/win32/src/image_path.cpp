// How a service's ImagePath becomes a program and its arguments. An
// unquoted path holding a blank is taken whole or cut at the first blank,
// never tried prefix by prefix, so a file planted at "C:\Program" cannot
// stand in for "C:\Program Files\...".

#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/paths.h"
#include "win32/services.h"

namespace win32 {
namespace {

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Blank-separated arguments; a quoted one keeps its blanks.
std::optional<std::vector<std::u16string>> split_arguments(std::u16string_view rest) {
    std::vector<std::u16string> out;
    for (rest = trim(rest); !rest.empty(); rest = trim(rest)) {
        std::u16string arg;
        if (rest.front() == u'"') {
            const auto end = rest.find(u'"', 1);
            if (end == std::u16string_view::npos) return std::nullopt;
            arg = rest.substr(1, end - 1);
            rest.remove_prefix(end + 1);
        } else {
            std::size_t n = 0;
            while (n < rest.size() && !blank(rest[n])) ++n;
            arg = rest.substr(0, n);
            rest.remove_prefix(n);
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace

std::optional<ImageCommand> parse_image_path(
    std::u16string_view image_path, const std::function<bool(std::u16string_view)>& is_file) {
    const std::u16string_view text = trim(image_path);
    if (text.empty()) return std::nullopt;
    ImageCommand command;
    std::u16string_view rest;
    if (text.front() == u'"') {
        const auto end = text.find(u'"', 1);
        if (end == std::u16string_view::npos || end == 1) return std::nullopt;
        command.path = text.substr(1, end - 1);
        rest = text.substr(end + 1);
    } else if (is_file(text)) {
        command.path = text;
    } else {
        std::size_t n = 0;
        while (n < text.size() && !blank(text[n])) ++n;
        command.path = text.substr(0, n);
        rest = text.substr(n);
    }
    auto arguments = split_arguments(rest);
    if (!arguments) return std::nullopt;
    command.arguments = std::move(*arguments);
    return command;
}

DWORD local_image(std::u16string_view path, std::string& local) {
    ResolvedPath resolved;
    if (resolve_path(path, resolved) != ERROR_SUCCESS || resolved.route != PathRoute::local)
        return ERROR_FILE_NOT_FOUND;
    struct stat st{};
    if (::stat(resolved.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    local = resolved.local;
    return ERROR_SUCCESS;
}

bool names_a_local_file(std::u16string_view path) {
    std::string local;
    return local_image(path, local) == ERROR_SUCCESS;
}

}  // namespace win32
