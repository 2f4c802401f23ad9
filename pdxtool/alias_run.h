/*
 * pdxtool/alias_run.h - one run of pdxtool over the tables of an alias or
 * over tables given by their paths: the lines it prints (and logs), the
 * progress line, and the table actions through the engine.
 */
#ifndef PDXKEEP_PDXTOOL_ALIAS_RUN_H
#define PDXKEEP_PDXTOOL_ALIAS_RUN_H

#include <string>
#include <vector>

#include "engine/dbi.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/console.h"

namespace pdxtool {

/* The words for an engine result and the engine's own text on it:
 * "busy: in use by another program (table ORDERS: ...)". */
std::string engine_failure(DBIResult r);
/* The words alone: "busy: in use by another program", "refused: damaged". */
const char *result_words(DBIResult r);

/* The command line of this run, as main got it: the log's first line
 * names it. */
void set_command_line(int argc, char **argv);

/* The plain lines of a run, on standard output and, with --log, appended
 * to the log with a time stamp each (backup_set.h, LogFile).  Each line
 * goes to the log first and to the console after, and a console that is
 * closed or broken is no failure: a run never depends on it.  A line
 * that cannot be written to the log is said on standard error once, and
 * makes the run's exit status at least 1 (status()). */
class RunLog {
public:
    /* Opens the log, when log_path is not empty, and writes its first line:
     * the program, its version and the command line.  When that fails
     * (said on standard error) ready() is false and the caller stops
     * before it touches a table. */
    RunLog(Console &console, const std::string &log_path);
    bool ready() const { return ready_; }
    void line(const std::string &text);
    void error(const std::string &text);   /* standard error, and the log */
    /* The exit status of a run that ended with run_status: at least 1
     * when a log line could not be written. */
    int status(int run_status) const;
    Console &console() { return console_; }

private:
    void to_log(const std::string &text);
    Console &console_;
    LogFile file_;
    bool ready_ = true;
    bool log_failed_ = false;
};

struct AliasRunResult {
    bool alias_failed = false;      /* the database did not open: said already */
    size_t count = 0;               /* tables listed */
    size_t done = 0;
    size_t failures = 0;            /* tables, or the list, that failed */
    size_t list_failures = 0;       /* of them, the table list's */
};

/* Whether the alias's database opens (closed again at once); *why the
 * reason when not. */
bool alias_opens(const std::string &alias, std::string *why);

/* The folder of an alias, as the catalogue gives it; "" when not found. */
std::string alias_folder(const std::string &alias);

/* Copies every table of the alias into folder (which exists); one line a
 * table, and each table's result into *tables for the manifest. */
AliasRunResult run_copy(const std::string &alias, const std::string &folder, RunLog &log,
                        std::vector<ManifestTable> *tables);

/* Packs every table of the alias in place; one line a table. */
AliasRunResult run_pack(const std::string &alias, RunLog &log);

/* Packs the tables named by their .DB paths; one line a table. */
AliasRunResult run_pack_files(const std::vector<std::string> &paths, RunLog &log);

} // namespace pdxtool

#endif
