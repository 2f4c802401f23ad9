#include "app/portable/command_line.h"

namespace {

bool IsSeparator(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
}

/* Skips separators and empty "" pairs up to where the next parameter
 * begins; returns the position of its first character (or the NUL). */
const char *SkipToParameter(const char *p)
{
    for (;;) {
        while (IsSeparator(*p))
            ++p;
        if (p[0] == '"' && p[1] == '"')
            p += 2;
        else
            return p;
    }
}

} // namespace

std::vector<std::string> SplitCommandLine(const char *line)
{
    std::vector<std::string> parameters;
    if (line == nullptr)
        return parameters;
    const char *p = SkipToParameter(line);
    while (*p != '\0') {
        std::string parameter;
        bool quoted = false;
        for (; *p != '\0' && (quoted || !IsSeparator(*p)); ++p) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            if (parameter.size() == kMaxParameterLength) {
                /* Full: what follows belongs to the next parameter. */
                parameters.push_back(std::move(parameter));
                parameter.clear();
            }
            parameter.push_back(*p);
        }
        parameters.push_back(std::move(parameter));
        p = SkipToParameter(p);
    }
    return parameters;
}

std::vector<std::string> CommandLineArguments(const char *line)
{
    std::vector<std::string> parameters = SplitCommandLine(line);
    if (!parameters.empty())
        parameters.erase(parameters.begin());
    return parameters;
}
