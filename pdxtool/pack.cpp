/*
 * pdxtool pack: tables packed in place through the engine, as "Упаковка"
 * packs them: each opened exclusively, then restructured with the pack
 * flag.  One line a table: "T.db: packed, 34 -> 21 blocks; .MB 1236992 ->
 * 434176 bytes", or why not.
 */
#include <algorithm>

#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/commands.h"

namespace pdxtool {

int run_pack_alias(const PackCommand &cmd);

int run_pack(const Args &args)
{
    PackCommand cmd;
    if (std::string e = parse_pack_command(args, &cmd); !e.empty()) {
        Console console;
        console.error("pdxtool pack: " + e +
                      "\nusage: pdxtool pack TABLE.db... [--log FILE]\n"
                      "       pdxtool pack --alias ALIAS [--log FILE]");
        return exit_usage;
    }
    if (!cmd.alias.empty())
        return run_pack_alias(cmd);
    Console console;
    RunLog log(console, cmd.log);
    if (!log.ready())
        return exit_usage;
    DbiInitFn(DBIINTFVER, nullptr);
    AliasRunResult run = run_pack_files(cmd.tables, log);
    DbiExit();
    return log.status(run.failures ? exit_failed : exit_ok);
}

namespace {

std::string engine_text()
{
    char text[1024];
    DbiGetLastErrorText(text, sizeof text);
    return text;
}

/* recover TABLE.db: finishes or undoes what a pack, copy or restore of
 * the table left half way (what the engine does whenever it opens the
 * folder), and says what it did; a journal that cannot be carried out is
 * described with the way out.  Whether the table is left whole. */
bool recover_table(const std::string &path)
{
    /* What was there, to say what was done. */
    DBIReplaceState before = dbiREPLACENONE;
    char file[DBIMAXPATHLEN + 1] = "";
    if (DbiGetReplaceState(path.c_str(), &before, file) != DBIERR_NONE)
        before = dbiREPLACENONE;
    BOOL16 done = DBI_FALSE16;
    DBIResult r = DbiRecoverTable(path.c_str(), &done);
    if (r == DBIERR_NONE) {
        if (!done)
            out_line(path + ": nothing to finish");
        else if (before == dbiREPLACESTALELOCK)
            out_line(path + ": removed the lock file " + std::string(file) +
                     ", left by a pack or copy that stopped");
        else
            out_line(path + ": finished");
        return true;
    }
    const std::string text = engine_text();
    if (r == DBIERR_LOCKED) {
        out_line(path + ": busy (" + text + ")");
        return false;
    }
    DBIReplaceState state = dbiREPLACENONE;
    if (r == DBIERR_CORRUPT && DbiGetReplaceState(path.c_str(), &state, nullptr) == DBIERR_NONE &&
        state == dbiREPLACEINTERRUPTED) {
        /* The engine's words name the journal, what is wrong with it and
         * the temporaries beside it. */
        out_line(path + ": cannot be finished (" + text + ")");
        out_line(path + ": 'pdxtool recover --set-aside " + path +
                 "' moves the journal and the temporaries into a kept folder; the table is then "
                 "used as its files stand: check it with 'pdxtool verify " + path + "'");
        return false;
    }
    out_line(path + ": failed (" + text + ")");
    return false;
}

/* recover --set-aside TABLE.db: the journal that cannot be carried out
 * and the table's temporaries moved into a kept folder, which is named
 * with what went into it. */
bool set_aside(const std::string &path)
{
    std::vector<char> kept(4096);
    BOOL16 done = DBI_FALSE16;
    DBIResult r = DbiSetAsideJournal(path.c_str(), kept.data(), uint32_t(kept.size()), &done);
    const std::string folder = kept.data();
    if (r == DBIERR_NONE && !done) {
        out_line(path + ": nothing to set aside");
        return true;
    }
    if (r == DBIERR_NONE) {
        std::vector<std::string> names;
        os::list_names(folder, &names);
        std::sort(names.begin(), names.end());
        std::string moved;
        for (const std::string &n : names)
            moved += (moved.empty() ? "" : ", ") + n;
        out_line(path + ": set aside into " + folder + ": " + moved + "; check the table with "
                 "'pdxtool verify " + path + "'");
        return true;
    }
    const std::string text = engine_text();
    if (r == DBIERR_LOCKED)
        out_line(path + ": busy (" + text + ")");
    else
        out_line(path + ": not set aside (" + text + ")" +
                 (folder.empty() ? "" : "; what was moved is in " + folder));
    return false;
}

} // namespace

/* Exit 0 when every table is left whole (or its files set aside). */
int run_recover(const Args &args)
{
    std::vector<std::string> tables;
    bool aside = false, bad = false;
    for (const std::string &a : args) {
        if (a == "--set-aside")
            aside = true;
        else if (a.starts_with("--"))
            bad = true;
        else
            tables.push_back(a);
    }
    if (tables.empty() || bad) {
        err("usage: pdxtool recover TABLE.db...\n"
            "       pdxtool recover --set-aside TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    DbiInitFn(DBIINTFVER, nullptr);
    for (const std::string &path : tables)
        if (!(aside ? set_aside(path) : recover_table(path)))
            status = exit_failed;
    DbiExit();
    return status;
}

} // namespace pdxtool
