/*
 * Scans back from the end and keeps the separator, so a name can be appended directly.
 */
#include "app/portable/path_part.h"

std::string PathDirectoryPart(std::string_view path)
{
    for (size_t end = path.size(); end > 0; --end) {
        char c = path[end - 1];
        if (c == '\\' || c == ':')
            return std::string(path.substr(0, end));
    }
    return std::string();
}
