#include "windows/command_line.hpp"

namespace quorvan::os {

std::string windows_command_line(std::string_view path, std::string_view arg) {
    const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;

    std::string line;
    line.reserve(path.size() + 2 * arg.size() + 6);
    line += '"';
    line += path;
    line += "\" ";
    if (enclose) line += '"';
    // Backslashes are literal unless a quote follows them, so only runs that end at a quote (or at the closing
    // quote) are doubled. The bytes of a multi-byte UTF-8 character are never '\\' or '"'.
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') line.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        line += c;
    }
    if (enclose) {
        line.append(backslashes, '\\');
        line += '"';
    }
    return line;
}

}  // namespace quorvan::os
