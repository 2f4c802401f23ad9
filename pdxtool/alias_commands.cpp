/*
 * pdxtool/alias_commands.cpp - aliases, backup and pack over the tables of
 * an alias, through the engine's public calls (engine/dbi.h) and the same
 * batch and table actions as the dialog's "Копировать" and "Упаковка", so
 * that what the tool and the dialog do with a table cannot differ.
 */
#include <algorithm>
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/command_lines.h"
#include "pdxtool/commands.h"
#include "pdxtool/console.h"
#include "pdxtool/help.h"

namespace pdxtool {

namespace {

template <size_t N>
std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

/* The engine session for one command. */
struct Session {
    Session() { DbiInitFn(DBIINTFVER, nullptr); }
    ~Session() { DbiExit(); }
};

} // namespace

int run_aliases(const Args &args)
{
    Console &con = console();
    if (!args.empty())
        return usage_error("aliases", "aliases takes no arguments");
    Session session;
    /* A catalogue that is not there is an empty one to the engine; to
     * the user who asks for the aliases it is the answer. */
    SYSConfig config;
    if (DBIResult r = DbiGetSysConfig(&config); r != DBIERR_NONE) {
        con.error("pdxtool aliases: " + engine_failure(r));
        return exit_usage;
    }
    if (*config.szIniFile && os::kind_of(config.szIniFile) == os::Kind::missing) {
        con.error(std::string("pdxtool aliases: the alias catalogue ") + config.szIniFile +
                  " does not exist (it is the file that PDXKEEP_ALIASES names, else "
                  "aliases.ini beside pdxtool)");
        return exit_usage;
    }
    hDBICur cursor = 0;
    if (DBIResult r = DbiOpenDatabaseList(&cursor); r != DBIERR_NONE) {
        con.error("pdxtool aliases: the alias catalogue: " + engine_failure(r));
        return exit_usage;
    }
    std::vector<DBDesc> aliases;
    for (;;) {
        DBDesc d;
        std::memset(&d, 0, sizeof d);
        if (DbiGetNextRecord(cursor, dbiNOLOCK, &d, nullptr) != DBIERR_NONE)
            break;
        aliases.push_back(d);
    }
    DbiCloseCursor(&cursor);
    size_t name_width = 0, type_width = 0;
    for (const DBDesc &d : aliases) {
        name_width = std::max(name_width, field_text(d.szName).size());
        type_width = std::max(type_width, field_text(d.szDbType).size());
    }
    for (const DBDesc &d : aliases) {
        std::string name = field_text(d.szName), type = field_text(d.szDbType);
        con.line(name + std::string(name_width - name.size() + 2, ' ') + type +
                 std::string(type_width - type.size() + 2, ' ') + field_text(d.szPath));
    }
    return exit_ok;
}

/* A dated backup that was killed before its manifest leaves its folder
 * and, of the tables it had not yet put in place, their temporaries.  A
 * dated run first has the engine finish or clean up each such family (its
 * recovery never touches a family whose lock is held, so a backup running
 * now in another process is left alone) and names those folders: they are
 * not backups, are never counted and never removed. */
static void clean_unfinished(const std::string &folder, RunLog &log)
{
    std::vector<UnfinishedBackup> found;
    if (!unfinished_backups(folder, &found))
        return; /* the backup folder itself is looked at again below */
    for (const UnfinishedBackup &u : found) {
        size_t cleaned = 0, busy = 0;
        std::string failed;
        for (const std::string &base : u.bases) {
            BOOL16 done = DBI_FALSE16;
            const std::string table = os::join(u.dir.path(), base + ".DB");
            DBIResult r = DbiRecoverTable(table.c_str(), &done);
            if (r == DBIERR_LOCKED)
                busy++;
            else if (r != DBIERR_NONE && failed.empty())
                failed = os::escape_controls(base) + ": " + engine_failure(r);
            else if (r == DBIERR_NONE && done)
                cleaned++;
        }
        std::string text = "unfinished backup " + u.name +
                           ": it has no manifest (the run stopped before its end); "
                           "it is not counted and never removed";
        if (cleaned)
            text += "; the leftovers of " + std::to_string(cleaned) +
                    (cleaned == 1 ? " table" : " tables") + " cleaned up";
        if (busy)
            text += "; " + std::to_string(busy) + (busy == 1 ? " table" : " tables") +
                    " left alone: in use (a backup running now?)";
        if (!failed.empty())
            text += "; " + failed;
        log.line(text);
    }
}

int run_backup(const Args &args)
{
    BackupCommand cmd;
    if (std::string e = parse_backup_command(args, &cmd); !e.empty())
        return usage_error("backup", e);
    RunLog log(console(), cmd.log, cmd.quiet);
    if (!log.ready())
        return exit_usage;
    Session session;
    /* The alias first: a name that does not open leaves no folder behind. */
    if (std::string why; !alias_opens(cmd.alias, &why)) {
        log.error("pdxtool backup: " + why);
        return log.status(exit_usage);
    }
    /* A backup folder that cannot be made stops the run before any table,
     * as a log that cannot be opened does: nothing could start. */
    if (!os::is_dir(cmd.folder)) {
        if (os::Status st = os::make_dir(cmd.folder); !st) {
            log.error("pdxtool backup: " + os::describe(st, "create the backup folder") +
                      "; no table was copied");
            return log.status(exit_usage);
        }
    }
    const LocalTime started = local_time_now();
    std::string target = cmd.folder;
    if (cmd.dated) {
        clean_unfinished(cmd.folder, log);
        if (os::Status st = make_dated_folder(cmd.folder, started, &target); !st) {
            log.error("pdxtool backup: " + os::describe(st, "create the dated folder") +
                      "; no table was copied");
            return log.status(exit_usage);
        }
    }

    Manifest manifest;
    manifest.alias = cmd.alias;
    manifest.started = started;
    AliasRunResult run = run_copy(cmd.alias, target, log, &manifest.tables);
    if (run.alias_failed) {
        if (cmd.dated) /* nothing was copied into it: leave no empty backup */
            os::remove_dir(target);
        return log.status(exit_usage);
    }
    manifest.finished = local_time_now();
    manifest.other_failures = run.list_failures;
    size_t damaged = 0;
    for (const ManifestTable &t : manifest.tables)
        damaged += t.damaged;
    /* A backup of no table is a failure: an alias whose folder is empty is
     * most often a share that is not there tonight. */
    bool failed = run.failures > 0 || damaged > 0 || run.count == 0;
    /* run.failures counts the damaged copies too: "failed" here are the
     * tables not copied (and a table list that broke off). */
    const size_t not_copied = run.failures - std::min(run.failures, damaged);
    const std::string summary =
        cmd.alias + ": " + std::to_string(run.done) + " of " + std::to_string(run.count) +
        (run.count == 1 ? " table" : " tables") + " copied into " + target +
        (not_copied ? ", " + std::to_string(not_copied) + " failed" : "") +
        (damaged ? ", " + std::to_string(damaged) + " damaged" : "") +
        (run.count == 0 ? ": the alias has no tables (is its folder there?)" : "");
    log.finish(summary, failed);
    if (cmd.dated) {
        if (os::Status st = write_manifest(target, manifest); !st) {
            log.failure("failed: the manifest: " + os::describe(st, "write") +
                        "; this backup does not count as complete");
            failed = true;
        }
    }
    if (cmd.keep > 0) {
        /* Only a backup that counts makes room: one that failed in any
         * way removes nothing, so the older ones stay what there is. */
        if (failed) {
            log.failure("old backups kept: this backup is not complete");
        } else {
            Retention r;
            r.alias = cmd.alias;
            r.own = os::file_part(target);
            r.started = started;
            r.keep = cmd.keep;
            for (const PruneStep &p : prune_backups(cmd.folder, r)) {
                switch (p.what) {
                case PruneStep::What::removed:
                    log.line("removed the old backup " + p.name);
                    break;
                case PruneStep::What::kept:
                    log.line("kept the old backup " + p.name + ": " + p.why);
                    break;
                case PruneStep::What::warning:
                    log.line("warning: " + p.name + ": " + p.why);
                    break;
                }
            }
        }
    }
    return log.status(failed ? exit_failed : exit_ok);
}

/* pack --alias ALIAS: every table of the alias, as "Упаковка" does. */
int run_pack_alias(const PackCommand &cmd)
{
    RunLog log(console(), cmd.log, cmd.quiet);
    if (!log.ready())
        return exit_usage;
    Session session;
    AliasRunResult run = run_pack(cmd.alias, log);
    if (run.alias_failed)
        return log.status(exit_usage);
    say_pack_summary(log, cmd.alias + ": ", run.failures > 0);
    return log.status(run.failures ? exit_failed : exit_ok);
}

} // namespace pdxtool
