/*
 * engine/names.cpp - wildcards, table names and fixed text fields
 * (names.h).
 */
#include "engine/names.h"

#include "os/file.h"

#include <cstring>

namespace engine {

bool wildcard_match(std::string_view p, std::string_view n)
{
    /* Greedy with one back-up point: linear enough for file names. */
    size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || os::upper_ascii(p[pi]) == os::upper_ascii(n[ni]))) {
            pi++;
            ni++;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        pi++;
    return pi == p.size();
}

bool table_base_name(const char *name, std::string *base)
{
    if (!name || !*name)
        return false;
    std::string n = name;
    for (char c : n)
        if (c == '/' || c == '\\' || c == ':')
            return false;
    size_t dot = n.rfind('.');
    if (dot != std::string::npos) {
        if (!os::iequals_ascii(std::string_view(n).substr(dot + 1), "DB"))
            return false;
        n.resize(dot);
    }
    if (n.empty())
        return false;
    *base = n;
    return true;
}

bool split_table_path(const char *path, std::string *dir, std::string *base)
{
    if (!path || !*path)
        return false;
    *dir = os::dir_part(path);
    std::string file = os::file_part(path);
    size_t dot = file.rfind('.');
    if (dot == 0 || file.empty())
        return false;
    *base = file.substr(0, dot);
    return true;
}

bool put_text(char *field, size_t n, const std::string &s)
{
    std::memset(field, 0, n);
    if (s.size() >= n || s.find('\0') != std::string::npos)
        return false;
    std::memcpy(field, s.data(), s.size());
    return true;
}

bool is_paradox_driver(const char *type)
{
    return !type || !*type || os::iequals_ascii(type, "PARADOX");
}

} // namespace engine
