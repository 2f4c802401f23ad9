/*
 * Turns the alias file into a list of Alias records. load_catalogue asks catalogue_path for the
 * file, reads it into memory within a size limit and hands the bytes to parse_catalogue, which
 * cuts them line by line. Parsing has no error result, so a failure reported here comes from the
 * file or its size. No state is kept between calls: each load looks up the path and reads the file
 * again.
 */
#include "engine/catalogue.h"

#include "engine/dbi.h"
#include "os/file.h"
#include "paradox/family.h"

namespace engine {

static std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::vector<Alias> parse_catalogue(std::string_view text)
{
    std::vector<Alias> out;
    /* A UTF-8 byte order mark from an editor would spoil the first line. */
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // Points into out, whose push_back may move the elements, so it is taken anew after each one.
    Alias *cur = nullptr;       /* the section keys go to; null = skip them */
    bool have_type = false, have_path = false;
    while (!text.empty()) {
        std::string_view line = os::take_line(text);
        line = trim(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.find('\0') != std::string_view::npos)
            continue;
        if (line.front() == '[') {
            cur = nullptr;      /* until this section proves good */
            // A lone "[" ends here too, so the line has at least two characters and size() - 2
            // below cannot wrap.
            if (line.back() != ']')
                continue;
            std::string_view name = trim(line.substr(1, line.size() - 2));
            if (name.empty() || name.size() > DBIMAXNAMELEN)
                continue;
            bool seen = false;
            for (const Alias &a : out)
                seen = seen || os::iequals_ascii(a.name, name);
            if (seen)
                continue;
            out.push_back({std::string(name), "", ""});
            cur = &out.back();
            have_type = have_path = false;
            continue;
        }
        // The first '=' splits the line, so a path may itself contain one: "PATH=C:\a=b" gives
        // "C:\a=b".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || !cur)
            continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (os::iequals_ascii(key, "TYPE") && !have_type) {
            // have_type stays false here, so a later TYPE of the section can still count.
            if (value.size() > DBIMAXNAMELEN)
                continue;
            cur->type = value;
            have_type = true;
        } else if (os::iequals_ascii(key, "PATH") && !have_path) {
            cur->path = value;
            have_path = true;
        }
    }
    return out;
}

std::string catalogue_path()
{
    std::string p = os::get_env("PDXKEEP_ALIASES");
    if (!p.empty())
        return p;
    // Joined without a separator, so executable_dir() has to end in one.
    return os::executable_dir() + "aliases.ini";
}

os::Status load_catalogue(std::vector<Alias> *out)
{
    // Cleared first, so every early return leaves an empty list.
    out->clear();
    std::string path = catalogue_path();
    os::File f;
    os::Status st = f.open(path, os::Mode::read, os::Share::share_all);
    if (st.err == os::Err::not_found)
        return {};
    if (!st)
        return st;
    uint64_t size = 0;
    if (!(st = f.size(&size)))
        return st;
    if (size > catalogue_max_size)
        return {os::Err::invalid, 0, path};
    std::string text(size_t(size), '\0');
    size_t got = 0;
    if (!(st = f.read_some(0, text.data(), text.size(), &got)))
        return st;
    // If the file shrank after its size was taken, this drops the unread tail of zero bytes.
    text.resize(got);
    *out = parse_catalogue(text);
    return {};
}

} // namespace engine
