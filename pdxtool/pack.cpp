/*
 * pdxtool pack: tables packed in place through the engine, as "Упаковка"
 * packs them: each opened exclusively, then restructured with the pack
 * flag.  One line a table: "T.db: packed, 34 -> 21 blocks; .MB 1236992 ->
 * 434176 bytes", or why not.
 */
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

/* Finishes or undoes a pack or copy of each table that stopped half way
 * (what the engine does whenever it opens the folder), and says what it
 * did.  Exit 0 when every table is left whole. */
int run_recover(const Args &args)
{
    if (args.empty()) {
        err("usage: pdxtool recover TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    DbiInitFn(DBIINTFVER, nullptr);
    for (const std::string &path : args) {
        BOOL16 done = DBI_FALSE16;
        DBIResult r = DbiRecoverTable(path.c_str(), &done);
        if (r == DBIERR_NONE) {
            out(path + (done ? ": finished\n" : ": nothing to finish\n"));
            continue;
        }
        char text[1024];
        DbiGetLastErrorText(text, sizeof text);
        out(path + ": " + (r == DBIERR_LOCKED ? "busy" : "failed") + " (" + text + ")\n");
        status = exit_failed;
    }
    DbiExit();
    return status;
}

} // namespace pdxtool
