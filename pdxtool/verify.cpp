#include "engine/replace.h"
#include "paradox/table.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

/* A pack or copy that is replacing the table's files, or that stopped in
 * the middle: its files are then a mixture that no check should call
 * sound.  The line to print, or "" when there is none. */
static std::string unfinished_replacement(const std::string &path)
{
    std::string dir = os::dir_part(path), file = os::file_part(path);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    engine::FamilyLook look;
    if (!engine::look_at_family(dir, file.substr(0, dot), &look))
        return "";
    if (look.owner_at_work)
        return path + ": a pack or copy is replacing its files now; verify it again when that "
                      "is done\n";
    if (!look.not_files.empty())
        return path + ": " + os::join(dir, look.not_files[0]) +
               " is not a file but is named like one that pdxkeep keeps beside the table; "
               "remove it, then verify again\n";
    if (!look.journal.empty())
        return path + ": a pack or copy of it stopped while it was replacing its files (" +
               os::join(dir, look.journal) + "); 'pdxtool recover " + path +
               "' finishes it, then verify again\n";
    return "";
}

/* One line per table: "TABLE: ok", "TABLE: encrypted ..." or the first
 * error; warnings on lines of their own.  An encrypted table is not counted
 * as sound: only its headers could be checked, its blocks are scrambled, and
 * a zero exit status must mean that every table was verified whole. */
int run_verify(const Args &args)
{
    if (args.empty()) {
        err("usage: pdxtool verify TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    for (const std::string &path : args) {
        if (std::string line = unfinished_replacement(path); !line.empty()) {
            out(line);
            status = exit_failed;
            continue;
        }
        Table t;
        VerifyResult r;
        MaybeError e = t.open(path);
        if (!e)
            e = t.verify(&r);
        if (e) {
            /* The message starts with the file at fault; name the table first
             * when that is another member of its family. */
            out((e->file == path ? std::string() : path + ": ") + e->message() + "\n");
            status = exit_failed;
        } else if (r.encrypted) {
            out(path + ": encrypted (headers sound; the blocks are scrambled and were not checked)\n");
            status = exit_failed;
        } else {
            out(path + ": ok\n");
        }
        for (const std::string &w : r.warnings) {
            /* A warning about the .DB itself needs its name only once. */
            const std::string own = t.db().name() + ": ";
            out(path + ": warning: " + (w.starts_with(own) ? w.substr(own.size()) : w) + "\n");
        }
    }
    return status;
}

} // namespace pdxtool
