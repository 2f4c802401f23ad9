/*
 * engine/check.cpp - DbiCheckTable: every check of pdxtool verify, for
 * one table by the path of its .DB, through the engine's interface; and
 * check_table_at, its checks over names given, with which the engine
 * checks each copy it puts in place (engine/copy.h).
 *
 * The family is looked at first, as DbiGetReplaceState does: a table whose
 * files a replacement is swapping, or that one left half swapped, is not
 * checked (its files are then a mixture that no check should call sound).
 * Then paradox::Table::open and verify over the family's names alone
 * (os::list_family_names), so that checking every table of a folder of
 * thousands does not list the folder whole for each.
 */
#include "engine/check.h"

#include "engine/call.h"
#include "engine/errors.h"
#include "engine/names.h"
#include "engine/replace.h"
#include "paradox/table.h"

#include <string>
#include <vector>

using namespace engine;

namespace engine {

DBIResult check_table_at(const std::string &path, const std::string &dir,
                         const std::string &base, const std::vector<std::string> &listed,
                         uint32_t *warnings, bool look_at_lock)
{
    *warnings = 0;
    FamilyLook look;
    if (os::Status st = look_at_family(dir, base, &look, &listed, look_at_lock); !st)
        return fail_os(st, "list", DBIERR_NOSUCHTABLE);
    if (look.owner_at_work)
        return fail(DBIERR_LOCKED, path + ": a pack or copy is replacing its files now");
    if (!look.not_files.empty())
        return fail(DBIERR_CORRUPT, path + ": " + os::join(dir, look.not_files[0]) +
                                        " is not a file but is named like one that pdxkeep "
                                        "keeps beside the table");
    if (!look.journal.empty())
        return fail(DBIERR_CORRUPT,
                    path + ": a pack or copy of it stopped while it was replacing its files (" +
                        os::join(dir, look.journal) +
                        "); its files are old and new mixed until it is finished "
                        "(pdxtool recover)");
    if (os::kind_of(path) != os::Kind::file)
        return fail(DBIERR_NOSUCHTABLE, path + ": no such table");

    /* As Table::open(path) takes them: the folder's files, not its folders. */
    std::vector<std::string> names;
    for (const std::string &n : listed)
        if (!os::is_dir(os::join(dir, n)))
            names.push_back(n);
    paradox::Table t;
    paradox::VerifyResult r;
    paradox::MaybeError e = t.open(path, names);
    const bool opened = !e;
    if (!e)
        e = t.verify(&r);
    if (e) {
        /* The message starts with the file at fault; the table first when
         * that is another member. */
        std::string text = (e->file == path ? std::string() : path + ": ") + e->message();
        return fail(!opened && e->check == "open" ? DBIERR_IO : DBIERR_CORRUPT, text);
    }
    *warnings = uint32_t(r.warnings.size());
    if (r.encrypted)
        return fail(DBIERR_ENCRYPTED, path + ": encrypted: its headers are sound; its blocks "
                                             "are scrambled and were not checked");
    return DBIERR_NONE;
}

} // namespace engine

extern "C" DBIResult DbiCheckTable(const char *pszTablePath, uint32_t *piWarnings)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (piWarnings)
        *piWarnings = 0;
    const std::string path = pszTablePath ? pszTablePath : "";
    std::string dir, base;
    if (!split_table_path(pszTablePath, &dir, &base) ||
        !os::iequals_ascii(os::file_part(path).substr(base.size()), ".DB"))
        return fail(DBIERR_INVALIDPARAM, "DbiCheckTable: not the path of a .DB file: " + path);
    const std::string folder = dir.empty() ? std::string(".") : dir;

    /* One look at the family's names serves both steps. */
    std::vector<std::string> listed;
    if (os::Status st = os::list_family_names(folder, base, &listed); !st)
        return fail_os(st, "list", DBIERR_NOSUCHTABLE);
    uint32_t warnings = 0;
    DBIResult r = check_table_at(path, dir, base, listed, &warnings);
    if (piWarnings && (r == DBIERR_NONE || r == DBIERR_ENCRYPTED))
        *piWarnings = warnings;
    return r;
} catch (...) {
    return fail_exception();
}
