#include "pdxtool/command_lines.h"

#include "pdxtool/options.h"

namespace pdxtool {

namespace {

constexpr unsigned keep_max = 100000;

bool parse_count(const std::string &s, unsigned *out)
{
    if (s.empty() || s.size() > 6)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    *out = v;
    return true;
}

} // namespace

std::string parse_backup_command(const std::vector<std::string> &args, BackupCommand *out)
{
    *out = BackupCommand{};
    Scanned s;
    if (std::string e = scan(args, {"--keep", "--log"}, {"--dated", "--quiet"}, &s); !e.empty())
        return e;
    if (s.positional.size() != 2)
        return "backup takes an alias and a folder";
    out->alias = s.positional[0];
    out->folder = s.positional[1];
    if (out->alias.empty() || out->folder.empty())
        return "the alias and the folder must not be empty";
    out->dated = option(s, "--dated") != nullptr;
    if (const std::string *k = option(s, "--keep")) {
        if (!parse_count(*k, &out->keep) || out->keep == 0 || out->keep > keep_max)
            return "--keep takes a number of backups from 1 to " + std::to_string(keep_max);
        if (!out->dated)
            return "--keep needs --dated: it removes old dated backups only";
    }
    if (const std::string *l = option(s, "--log"))
        out->log = *l;
    out->quiet = option(s, "--quiet") != nullptr;
    return "";
}

std::string parse_pack_command(const std::vector<std::string> &args, PackCommand *out)
{
    *out = PackCommand{};
    Scanned s;
    if (std::string e = scan(args, {"--alias", "--log"}, {"--quiet"}, &s); !e.empty())
        return e;
    if (const std::string *a = option(s, "--alias"))
        out->alias = *a;
    if (const std::string *l = option(s, "--log"))
        out->log = *l;
    out->quiet = option(s, "--quiet") != nullptr;
    if (!out->alias.empty() && !s.positional.empty())
        return "pack takes either --alias or table files, not both";
    if (out->alias.empty() && s.positional.empty())
        return "pack needs --alias ALIAS or table files";
    out->tables = s.positional;
    for (const std::string &t : out->tables)
        if (t.empty())
            return "a table file name must not be empty";
    return "";
}

std::string parse_restore_command(const std::vector<std::string> &args, RestoreCommand *out)
{
    *out = RestoreCommand{};
    Scanned s;
    if (std::string e = scan(args, {"--log"}, {"--dry-run", "--quiet"}, &s); !e.empty())
        return e;
    if (s.positional.size() < 2)
        return "restore takes an alias, a backup folder and the tables to restore, if not all";
    out->alias = s.positional[0];
    out->folder = s.positional[1];
    if (out->alias.empty() || out->folder.empty())
        return "the alias and the folder must not be empty";
    out->tables.assign(s.positional.begin() + 2, s.positional.end());
    for (const std::string &t : out->tables)
        if (t.empty())
            return "a table name must not be empty";
    out->dry_run = option(s, "--dry-run") != nullptr;
    out->quiet = option(s, "--quiet") != nullptr;
    if (const std::string *l = option(s, "--log"))
        out->log = *l;
    return "";
}

} // namespace pdxtool
