/*
 * pdxtool pack: tables packed in place through the engine, as "Упаковка"
 * packs them: each opened exclusively, then restructured with the pack
 * flag.  One line a table: "T.db: packed, 34 -> 21 blocks", or why not.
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
    return run.failures ? exit_failed : exit_ok;
}

} // namespace pdxtool
