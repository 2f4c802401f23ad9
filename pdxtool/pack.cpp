/*
 * pdxtool pack: tables packed in place through the engine, as "Упаковка"
 * packs them: each opened exclusively, then restructured with the pack
 * flag.  One line a table: "packed: T.db: 34 -> 21 blocks; .MB 1236992 ->
 * 434176 bytes", or why not; then a summary line.  And recover.
 */
#include <algorithm>

#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/command_lines.h"
#include "pdxtool/commands.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

namespace pdxtool {

int run_pack_alias(const PackCommand &cmd);

/* The summary of a pack: "4 tables: 3 packed, 1 busy" (after the alias's
 * name for pack --alias). */
void say_pack_summary(RunLog &log, const std::string &prefix, bool failed)
{
    log.finish(prefix + log.tally().text({"packed", "busy", "damaged", "refused", "failed"}),
               failed);
}

int run_pack(const Args &args)
{
    PackCommand cmd;
    if (std::string e = parse_pack_command(args, &cmd); !e.empty())
        return usage_error("pack", e);
    if (!cmd.alias.empty())
        return run_pack_alias(cmd);
    RunLog log(console(), cmd.log, cmd.quiet);
    if (!log.ready())
        return exit_usage;
    DbiInitFn(DBIINTFVER, nullptr);
    AliasRunResult run = run_pack_files(cmd.tables, log);
    DbiExit();
    say_pack_summary(log, "", run.failures > 0);
    return log.status(run.failures ? exit_failed : exit_ok);
}

namespace {

std::string engine_text()
{
    char text[1024];
    DbiGetLastErrorText(text, sizeof text);
    return text;
}

/* Whether the table's .DB is there at all: a recover of a name that is
 * no table must not say that there was nothing to finish. */
bool table_exists(const std::string &path) { return os::kind_of(path) != os::Kind::missing; }

/* recover TABLE.db: finishes or undoes what a pack, copy or restore of
 * the table left half way (what the engine does whenever it opens the
 * folder), and says what it did; a journal that cannot be carried out is
 * described with the way out.  Whether the table is left whole. */
bool recover_table(const std::string &path, RunLog &log)
{
    /* What was there, to say what was done. */
    DBIReplaceState before = dbiREPLACENONE;
    char file[DBIMAXPATHLEN + 1] = "";
    if (DbiGetReplaceState(path.c_str(), &before, file) != DBIERR_NONE)
        before = dbiREPLACENONE;
    BOOL16 done = DBI_FALSE16;
    DBIResult r = DbiRecoverTable(path.c_str(), &done);
    if (r == DBIERR_NONE) {
        if (!done && !table_exists(path))
            log.table("failed", path, "no such table");
        else if (!done)
            log.table("ok", path, "nothing to finish");
        else if (before == dbiREPLACESTALELOCK)
            log.table("ok", path, "removed the lock file " + std::string(file) +
                                      ", left by a pack or copy that stopped");
        else
            log.table("ok", path, "finished");
        return done || table_exists(path);
    }
    const std::string text = engine_text();
    if (r == DBIERR_LOCKED) {
        log.table("busy", path, text);
        return false;
    }
    DBIReplaceState state = dbiREPLACENONE;
    if (r == DBIERR_CORRUPT && DbiGetReplaceState(path.c_str(), &state, nullptr) == DBIERR_NONE &&
        state == dbiREPLACEINTERRUPTED) {
        /* The engine's words name the journal, what is wrong with it and
         * the temporaries beside it. */
        log.table("failed", path,
                  "cannot be finished: " + text + "; 'pdxtool recover --set-aside " + path +
                      "' moves the journal and the temporaries into a kept folder; the table is "
                      "then used as its files stand: check it with 'pdxtool verify " + path + "'");
        return false;
    }
    log.table(result_word(r), path, text.empty() ? reason_words(r) : text);
    return false;
}

/* recover --set-aside TABLE.db: the journal that cannot be carried out
 * and the table's temporaries moved into a kept folder, which is named
 * with what went into it. */
bool set_aside(const std::string &path, RunLog &log)
{
    std::vector<char> kept(4096);
    BOOL16 done = DBI_FALSE16;
    DBIResult r = DbiSetAsideJournal(path.c_str(), kept.data(), uint32_t(kept.size()), &done);
    const std::string folder = kept.data();
    if (r == DBIERR_NONE && !done) {
        if (!table_exists(path)) {
            log.table("failed", path, "no such table");
            return false;
        }
        log.table("ok", path, "nothing to set aside");
        return true;
    }
    if (r == DBIERR_NONE) {
        std::vector<std::string> names;
        os::list_names(folder, &names);
        std::sort(names.begin(), names.end());
        std::string moved;
        for (const std::string &n : names)
            moved += (moved.empty() ? "" : ", ") + n;
        log.table("ok", path, "set aside into " + folder + ": " + moved + "; check the table with "
                              "'pdxtool verify " + path + "'");
        return true;
    }
    const std::string text = engine_text();
    if (r == DBIERR_LOCKED)
        log.table("busy", path, text);
    else
        log.table("failed", path, "not set aside: " + text +
                                      (folder.empty() ? "" : "; what was moved is in " + folder));
    return false;
}

} // namespace

/* Exit 0 when every table is left whole (or its files set aside). */
int run_recover(const Args &args)
{
    Scanned s;
    if (std::string e = scan(args, {"--log"}, {"--set-aside", "--quiet"}, &s); !e.empty())
        return usage_error("recover", e);
    if (s.positional.empty())
        return usage_error("recover", "recover needs the tables to recover");
    for (const std::string &p : s.positional)
        if (p.empty())
            return usage_error("recover", "a table file name must not be empty");
    const bool aside = option(s, "--set-aside") != nullptr;
    const std::string *log_path = option(s, "--log");
    RunLog log(console(), log_path ? *log_path : "", option(s, "--quiet") != nullptr);
    if (!log.ready())
        return exit_usage;
    bool all = true;
    DbiInitFn(DBIINTFVER, nullptr);
    for (const std::string &path : s.positional)
        all = (aside ? set_aside(path, log) : recover_table(path, log)) && all;
    DbiExit();
    return log.finish(log.tally().text({"ok", "busy", "failed"}), !all);
}

} // namespace pdxtool
