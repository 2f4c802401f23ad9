/*
 * pdxtool/alias_run.h - one run of pdxtool over the tables of an alias or
 * over tables given by their paths: the lines it prints (and logs), the
 * progress line, and the table actions through the engine.
 */
#ifndef PDXKEEP_PDXTOOL_ALIAS_RUN_H
#define PDXKEEP_PDXTOOL_ALIAS_RUN_H

#include <string>
#include <utility>
#include <vector>

#include "engine/dbi.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/console.h"

namespace pdxtool {

/* ---- the words of every table line ------------------------------------
 *
 * Every line about one table, of every command, starts with its result
 * word, then the table, then what there is to say, each cause said once:
 *
 *   ok: D:\Data\CLIENTS.DB
 *   busy: STOCK.db: copy D:\Data\STOCK.MB: in use by another program (system error 32)
 *   damaged: ORDERS.DB: offset 0x6: ... [record-count]
 *
 * so that "findstr /b damaged:" (grep '^damaged:') picks the damaged
 * tables out of a run or a log.  The words: ok, warning (sound, with
 * something worth knowing), copied, packed, restored, skipped (restore: a
 * table of the backup that has no sound copy there), damaged, busy (another
 * program has it now), refused (what it is keeps it from being done:
 * encrypted, write-protected, not a plain file ...) and failed (it was
 * tried and did not work); the repair's are repaired, sound and "cannot
 * repair", and its lines of what it did start with their own words
 * (found, saved, lost, ...: pdxtool/repair.cpp). */

/* The result word of an engine result other than DBIERR_NONE: "busy",
 * "damaged", "refused" or "failed". */
const char *result_word(DBIResult r);
/* Our words for an engine result, for when the engine has none of its
 * own: "in use by another program", "no such alias". */
const char *reason_words(DBIResult r);
/* What went wrong, said once: the engine's last text, or reason_words
 * when it has none.  Call it right after the call that failed. */
std::string engine_failure(DBIResult r);
/* "WORD: TABLE" or "WORD: TABLE: DETAIL". */
std::string table_line(const std::string &word, const std::string &table,
                       const std::string &detail = "");
/* Whether a result word counts against the run (all but ok, warning,
 * copied, packed, restored, skipped, and the repair's repaired and
 * sound). */
bool is_failure_word(const std::string &word);

/* The tables of a run counted by their result words, for its summary
 * line. */
class Tally {
public:
    void add(const std::string &word);
    size_t tables() const { return tables_; }
    size_t failures() const { return failures_; }
    size_t of(const std::string &word) const;
    /* "4 tables: 3 ok, 1 damaged": the words in the order given, those
     * that no table had left out ("warning" as "with warnings"). */
    std::string text(const std::vector<std::string> &order) const;

private:
    std::vector<std::pair<std::string, size_t>> counts_;
    size_t tables_ = 0, failures_ = 0;
};

/* The command line of this run, as main got it: the log's first line
 * names it. */
void set_command_line(int argc, char **argv);

/* The plain lines of a run, on standard output and, with --log, appended
 * to the log with a time stamp each (backup_set.h, LogFile).  Each line
 * goes to the log first and to the console after, and a console that is
 * closed or broken is no failure: a run never depends on it.  A line
 * that cannot be written to the log is said on standard error once, and
 * makes the run's exit status at least 1 (status()).  With quiet
 * (--quiet) only failures reach the console (failure(), error()); every
 * line still reaches the log.  Texts are in the engine's form. */
class RunLog {
public:
    /* Opens the log, when log_path is not empty, and writes its first line:
     * the program, its version and the command line.  When that fails
     * (said on standard error) ready() is false and the caller stops
     * before it touches a table. */
    RunLog(Console &console, const std::string &log_path, bool quiet = false);
    bool ready() const { return ready_; }
    void line(const std::string &text);
    void failure(const std::string &text);  /* shown even when quiet */
    /* A table's line (table_line), shown when quiet only for a failure
     * word, and counted in the tally. */
    void table(const std::string &word, const std::string &name, const std::string &detail = "");
    void error(const std::string &text);    /* standard error, and the log */
    /* The exit status of a run that ended with run_status: at least 1
     * when a log line could not be written. */
    int status(int run_status) const;
    /* The run's summary line, shown even when quiet if the run failed;
     * gives the exit status (status(): 1 when failed, else 0). */
    int finish(const std::string &summary, bool failed);
    Console &console() { return console_; }
    Tally &tally() { return tally_; }
    bool quiet() const { return quiet_; }

private:
    void to_log(const std::string &text);
    Console &console_;
    LogFile file_;
    Tally tally_;
    bool ready_ = true;
    bool quiet_ = false;
    bool log_failed_ = false;
};

struct AliasRunResult {
    bool alias_failed = false;      /* the database did not open: said already */
    size_t count = 0;               /* tables listed */
    size_t done = 0;
    size_t failures = 0;            /* tables, or the list, that failed */
    size_t list_failures = 0;       /* of them, the table list's */
};

/* Why the alias's database did not open (right after DbiOpenDatabase):
 * the engine's words, which name the alias, or ours. */
std::string alias_failure(const std::string &alias, DBIResult r);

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

/* The summary line of a pack, after prefix ("SALES: "): "4 tables: 3
 * packed, 1 busy", shown even when quiet if the run failed. */
void say_pack_summary(RunLog &log, const std::string &prefix, bool failed);

/* Packs the tables named by their .DB paths; one line a table. */
AliasRunResult run_pack_files(const std::vector<std::string> &paths, RunLog &log);

} // namespace pdxtool

#endif
