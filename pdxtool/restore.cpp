/*
 * pdxtool restore ALIAS FOLDER [TABLE.db...] [--log FILE] [--dry-run]:
 * tables of a backup folder put back into the alias's folder, each
 * through the engine's one family replacement (DbiRestoreTable), which
 * keeps the table's files as they were in a kept folder first.
 *
 * Which tables: with a manifest (a dated backup), every table that it
 * lists as copied and sound, or the ones named, each of which must be
 * one of those; without one, only tables named.  Before the engine sees a
 * table, its files in the backup are compared with the manifest
 * (manifest_check.h: missing, extra and changed files named), and the
 * engine is given the same record, so that it compares again the files it
 * holds and the bytes it puts in place (a file renamed over or rewritten
 * in between is refused too).  The engine's table checks come on top.
 *
 * One line a table, its result word first as every command's table lines
 * have it (alias_run.h): "restored: CLIENTS.db: replaced ...", in a dry
 * run "ok: CLIENTS.db: would replace ...", "busy: ORDERS.db: ...",
 * "refused: ...", and "skipped: ..." for a table of the manifest that has
 * no sound copy there when no tables are named; its warnings on lines of
 * their own, then a summary line.  With --quiet only the failures reach
 * the console.  Exit status: 0 every chosen
 * table restored (with --dry-run: would be), 1 one was not, 2 a usage
 * error, an alias that does not open, a folder that is no backup of it.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/command_lines.h"
#include "pdxtool/commands.h"
#include "pdxtool/console.h"
#include "pdxtool/help.h"
#include "pdxtool/manifest_check.h"

namespace pdxtool {

namespace {

/* A table to restore, or one named that cannot be. */
struct Chosen {
    std::string base;                       /* as the backup spells it */
    const ManifestTable *table = nullptr;   /* its manifest entry, if any */
    std::string refused;                    /* why it is not restored */
};

std::string shown(const Chosen &c) { return c.table ? c.table->file_name : c.base + ".db"; }

/* The base of a table named on the command line: "CLIENTS.db", "clients"
 * -> its base; "" for anything else (a path, another extension). */
std::string named_base(const std::string &name)
{
    if (std::any_of(name.begin(), name.end(), [](char c) { return os::is_separator(c); }))
        return "";
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return name;
    if (dot == 0 || !os::iequals_ascii(name.substr(dot + 1), "DB"))
        return "";
    const std::string base = name.substr(0, dot);
    return base.find('.') == std::string::npos ? base : "";
}

/* Why the manifest's table cannot be restored: "" when it is sound. */
std::string unsound(const ManifestTable &t)
{
    if (t.damaged)
        return "the backup's copy of it is damaged: " + t.damage;
    if (t.result != "copied")
        return "the backup has no copy of it (" + t.result + ")";
    return "";
}

/* The manifest's table of a named base: the exact spelling first, then
 * the one name that the platform takes for the same. */
const ManifestTable *find_table(const Manifest &m, const std::string &base)
{
    for (const ManifestTable &t : m.tables)
        if (table_base(t.file_name) == base)
            return &t;
    const ManifestTable *found = nullptr;
    for (const ManifestTable &t : m.tables)
        if (os::same_name(table_base(t.file_name), base)) {
            if (found)
                return nullptr; /* two that differ only in case: name one exactly */
            found = &t;
        }
    return found;
}

/* What DbiRestoreTable said it did, or would do. */
struct Items {
    std::string kept;
    std::vector<std::string> replaced, added, removed, warnings;
    bool headers_only = false;
};

void collect(const RESTOREItemDesc *d, void *data)
{
    Items *items = static_cast<Items *>(data);
    const std::string name = d->pszName ? d->pszName : "";
    switch (d->eItem) {
    case dbiRESTOREKEPT: items->kept = name; break;
    case dbiRESTORENEW: items->added.push_back(name); break;
    case dbiRESTOREREPLACE: items->replaced.push_back(name); break;
    case dbiRESTOREREMOVE: items->removed.push_back(name); break;
    case dbiRESTOREWARNING: items->warnings.push_back(name); break;
    case dbiRESTOREHEADERSONLY: items->headers_only = true; break;
    default: break;
    }
}

std::string listed(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

/* "replaced CLIENTS.DB, CLIENTS.PX; new CLIENTS.MB; removed CLIENTS.X02;
 * its files as they were are kept in ..." or, in a dry run, what would
 * be. */
std::string done_text(const Items &i, bool dry_run)
{
    std::vector<std::string> parts;
    if (!i.replaced.empty())
        parts.push_back((dry_run ? "would replace " : "replaced ") + listed(i.replaced));
    if (!i.added.empty())
        parts.push_back((dry_run ? "would put in place " : "new ") + listed(i.added));
    if (!i.removed.empty())
        parts.push_back((dry_run ? "would remove " : "removed ") + listed(i.removed));
    if (!i.kept.empty())
        parts.push_back(dry_run ? "would keep its files as they are now in " + i.kept
                                : "its files as they were are kept in " + i.kept);
    else
        parts.push_back(std::string("it ") + (dry_run ? "is" : "was") +
                        " not in the alias's folder: nothing to keep");
    if (i.headers_only)
        parts.push_back("encrypted: only its headers could be checked");
    std::string s;
    for (size_t k = 0; k < parts.size(); k++)
        s += (k ? "; " : "") + parts[k];
    return s;
}

/* The manifest's members as the engine takes them; false when one does
 * not fit its record (no such name can be a file of the folder). */
bool recorded_members(const ManifestTable &t, std::vector<RESTOREMemberDesc> *out)
{
    for (const ManifestMember &m : t.members) {
        RESTOREMemberDesc d;
        std::memset(&d, 0, sizeof d);
        if (m.file_name.size() >= sizeof d.szMember || m.digest.size() >= sizeof d.szDigest)
            return false;
        std::memcpy(d.szMember, m.file_name.data(), m.file_name.size());
        std::memcpy(d.szDigest, m.digest.data(), m.digest.size());
        d.iSizeLow = uint32_t(m.size);
        d.iSizeHigh = uint32_t(m.size >> 32);
        out->push_back(d);
    }
    return true;
}

/* One table: checked against the manifest, then restored by the engine;
 * its line said.  Whether it was (or would be) restored. */
bool restore_one(hDBIDb db, const std::string &folder, const Chosen &c, bool dry_run, RunLog &log)
{
    const std::string name = shown(c);
    if (!c.refused.empty()) {
        log.table("refused", name, c.refused);
        return false;
    }
    std::vector<RESTOREMemberDesc> record;
    std::string note;
    if (c.table) {
        if (std::vector<MemberFault> faults = check_members(folder, *c.table); !faults.empty()) {
            log.table("refused", name,
                      "its files in the backup are not as the manifest records them: " +
                          faults_text(faults));
            return false;
        }
        if (c.table->members.empty())
            note = " (the manifest records no sizes or digests of its files: checked by the "
                   "table checks alone)";
        else if (!recorded_members(*c.table, &record)) {
            log.table("refused", name,
                      "the manifest records a file name too long for a file of the folder");
            return false;
        }
    }
    Items items;
    const DBIResult r =
        DbiRestoreTable(db, c.base.c_str(), folder.c_str(), uint32_t(record.size()),
                        c.table && !c.table->members.empty() ? record.data() : nullptr,
                        dry_run ? DBI_TRUE16 : DBI_FALSE16, collect, &items);
    if (r != DBIERR_NONE) {
        std::string text = engine_failure(r);
        if (!items.kept.empty())
            text += "; a copy of its files as they were is kept in " + items.kept;
        log.table(result_word(r), name, text);
        return false;
    }
    log.table(dry_run ? "ok" : "restored", name, done_text(items, dry_run) + note);
    for (const std::string &w : items.warnings)
        log.line(table_line("warning", name, w));
    return true;
}

/* The tables to restore, in the order they go (the names given are
 * tables' names, named_base). */
std::vector<Chosen> choose(const RestoreCommand &cmd, const FolderManifest &fm, RunLog &log)
{
    std::vector<Chosen> chosen;
    const bool manifest = fm.state == FolderManifest::State::read;
    for (const std::string &n : cmd.tables) {
        Chosen c;
        c.base = named_base(n);
        if (manifest) {
            c.table = find_table(fm.manifest, c.base);
            if (!c.table)
                c.refused = "the backup's manifest does not list it";
            else if (std::string why = unsound(*c.table); !why.empty())
                c.refused = why;
            if (c.table)
                c.base = table_base(c.table->file_name);
        }
        /* A table named twice goes once. */
        if (std::none_of(chosen.begin(), chosen.end(), [&](const Chosen &o) {
                return o.base == c.base && o.table == c.table;
            }))
            chosen.push_back(c);
    }
    if (!cmd.tables.empty() || !manifest)
        return chosen;
    for (const ManifestTable &t : fm.manifest.tables) {
        if (std::string why = unsound(t); !why.empty()) {
            log.table("skipped", t.file_name, why);
            continue;
        }
        Chosen c;
        c.base = table_base(t.file_name);
        c.table = &t;
        chosen.push_back(c);
    }
    return chosen;
}

/* The engine session and the alias's database for one run. */
struct Database {
    hDBIDb db = 0;
    Database() { DbiInitFn(DBIINTFVER, nullptr); }
    ~Database()
    {
        if (db)
            DbiCloseDatabase(&db);
        DbiExit();
    }
};

} // namespace

int run_restore(const Args &args)
{
    RestoreCommand cmd;
    if (std::string e = parse_restore_command(args, &cmd); !e.empty())
        return usage_error("restore", e);
    for (const std::string &t : cmd.tables)
        if (named_base(t).empty())
            return usage_error("restore", t + ": not a table's name (TABLE.db, without a folder)");
    RunLog log(console(), cmd.log, cmd.quiet);
    if (!log.ready())
        return exit_usage;
    Database d;
    if (DBIResult r = DbiOpenDatabase(cmd.alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                      nullptr, 0, nullptr, nullptr, &d.db);
        r != DBIERR_NONE) {
        log.error("pdxtool restore: " + alias_failure(cmd.alias, r));
        return log.status(exit_usage);
    }
    if (!os::is_dir(cmd.folder)) {
        log.error("pdxtool restore: " + cmd.folder + ": no such folder");
        return log.status(exit_usage);
    }
    if (os::same_file(cmd.folder, alias_folder(cmd.alias))) {
        log.error("pdxtool restore: " + cmd.folder + " is the folder of alias " + cmd.alias +
                  " itself, not a backup of it");
        return log.status(exit_usage);
    }
    const FolderManifest fm = read_folder_manifest(cmd.folder);
    const std::string manifest_path = os::join(cmd.folder, manifest_name);
    switch (fm.state) {
    case FolderManifest::State::unreadable:
        log.failure(table_line("damaged", manifest_path, fm.why + "; nothing is restored"));
        return log.status(exit_failed);
    case FolderManifest::State::none:
        if (cmd.tables.empty()) {
            log.error("pdxtool restore: " + cmd.folder + " holds no backup manifest (" +
                      manifest_name + "); name the tables to restore from it");
            return log.status(exit_usage);
        }
        log.line(table_line("warning", cmd.folder,
                            std::string("no backup manifest (") + manifest_name +
                                ") there: the tables are checked by the table checks alone"));
        break;
    case FolderManifest::State::read:
        /* A backup of another alias is most often the wrong folder: its
         * tables would land beside this alias's, or over tables that only
         * share their names. */
        if (!os::iequals_ascii(fm.manifest.alias, cmd.alias)) {
            log.error("pdxtool restore: " + cmd.folder + " is a backup of alias " +
                      fm.manifest.alias + ", not of " + cmd.alias + "; nothing is restored");
            return log.status(exit_usage);
        }
        if (fm.manifest.version == 1)
            log.line(table_line("warning", manifest_path,
                                "a version 1 manifest records no sizes or digests: the tables "
                                "are checked by the table checks alone"));
        break;
    }
    const std::vector<Chosen> chosen = choose(cmd, fm, log);
    size_t done = 0;
    for (const Chosen &c : chosen)
        done += restore_one(d.db, cmd.folder, c, cmd.dry_run, log);
    /* "DEMO: 3 of 4 tables restored from FOLDER, 1 busy": the tables that
     * were not, by their words (the skipped ones are said above). */
    const Tally &t = log.tally();
    std::string not_done;
    for (const char *w : {"busy", "damaged", "refused", "failed"})
        if (size_t n = t.of(w))
            not_done += ", " + std::to_string(n) + " " + w;
    const std::string of = std::to_string(done) + " of " + std::to_string(chosen.size()) +
                           (chosen.size() == 1 ? " table" : " tables");
    const bool failed = done < chosen.size() || chosen.empty();
    const std::string summary =
        cmd.alias + ": " +
        (cmd.dry_run ? "dry run: " + of + " would be restored from " : of + " restored from ") +
        cmd.folder + not_done +
        (chosen.empty() ? ": the backup has no table copied and sound" : "") +
        (cmd.dry_run ? "; nothing was changed" : "");
    return log.finish(summary, failed);
}

} // namespace pdxtool
