/*
 * pdxtool pack: tables packed in place through the engine, as "Упаковка"
 * packs them: each opened exclusively, then restructured with the pack
 * flag.  One line a table: "T.db: packed, 34 -> 21 blocks; .MB 1236992 ->
 * 434176 bytes", or why not.
 */
#include "engine/replace.h"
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
    return run.failures ? exit_failed : exit_ok;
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
    for (const std::string &path : args) {
        std::string dir = os::dir_part(path), file = os::file_part(path);
        size_t dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            out(path + ": not a table file name\n");
            status = exit_failed;
            continue;
        }
        engine::FamilyRecovery r = engine::recover_family(dir, file.substr(0, dot));
        using State = engine::FamilyRecovery::State;
        if (r.state == State::clean)
            out(path + ": nothing to finish\n");
        else if (r.state == State::done)
            out(path + ": finished\n");
        else {
            out(path + ": " + (r.result == DBIERR_LOCKED ? "busy" : "failed") + " (" + r.text +
                ")\n");
            status = exit_failed;
        }
    }
    return status;
}

} // namespace pdxtool
