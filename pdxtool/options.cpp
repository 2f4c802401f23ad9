/*
 * Sorts a command's arguments into positionals and name/value options in one left-to-right pass.
 * The first error ends the pass with a message, leaving *out part filled, so callers test for ""
 * before they look options up by full name, dashes included.
 */
#include "pdxtool/options.h"

#include <algorithm>

namespace pdxtool {

std::string scan(const std::vector<std::string> &args,
                 const std::vector<std::string> &with_value,
                 const std::vector<std::string> &flags, Scanned *out)
{
    bool options_end = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Only two leading dashes make an option: "-" and "-x" are positional.
        if (options_end || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        // Splits at the first '=', so "--log=a=b" gives the value "a=b".
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        bool takes_value = std::find(with_value.begin(), with_value.end(), name) != with_value.end();
        bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
        if (!takes_value && !is_flag)
            return "unknown option " + name;
        for (const auto &o : out->options)
            if (o.first == name)
                return name + " given twice";
        if (is_flag) {
            if (inline_value)
                return name + " takes no value";
        } else if (!inline_value) {
            if (i + 1 >= args.size())
                return name + " needs a value";
            // Takes the next argument whatever it looks like, even "--".
            value = args[++i];
        }
        // Catches both "--log=" and an empty next argument.
        if (takes_value && value.empty())
            return name + " needs a value";
        out->options.emplace_back(name, value);
    }
    return "";
}

// The pointer is into s, and lasts only while s.options is unchanged.
const std::string *option(const Scanned &s, const char *name)
{
    for (const auto &o : s.options)
        if (o.first == name)
            return &o.second;
    return nullptr;
}

bool asks_for_help(const std::string &arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

} // namespace pdxtool
