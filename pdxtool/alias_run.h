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

/* The plain lines of a run, on standard output and, with --log, appended
 * to the log with a time stamp each. */
class RunLog {
public:
    RunLog(Console &console, const std::string &log_path);
    /* False when the log cannot be written (said on standard error). */
    bool ready() const { return ready_; }
    void line(const std::string &text);
    void error(const std::string &text);   /* standard error, and the log */
    Console &console() { return console_; }

private:
    void to_log(const std::string &text);
    Console &console_;
    std::string path_;
    bool ready_ = true;
    bool log_failed_ = false;
};

struct AliasRunResult {
    bool alias_failed = false;      /* the database did not open: said already */
    size_t count = 0;               /* tables listed */
    size_t done = 0;
    size_t failures = 0;            /* tables, or the list, that failed */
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
