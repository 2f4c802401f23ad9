#include "pdxtool/backup_set.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "os/clock.h"
#include "os/file.h"
#include "paradox/family.h"

namespace pdxtool {

/* ---- the program ------------------------------------------------------- */

#ifndef PDXKEEP_VERSION
#error "PDXKEEP_VERSION comes from CMake's project(VERSION)"
#endif

const char *program_version() { return PDXKEEP_VERSION; }

/* ---- time -------------------------------------------------------------- */

LocalTime local_time_now()
{
    const std::tm tm = os::local_time(std::time(nullptr));
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

std::string dated_folder_name(const LocalTime &t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

std::string time_stamp(const LocalTime &t)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return buf;
}

namespace {

bool plausible(const LocalTime &t)
{
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour <= 23 &&
           t.minute <= 59 && t.second <= 60;
}

/* A time in text of the shape: Y, M, D, h, m and s are the digits of
 * year, month, day, hour, minute and second, anything else stands for
 * itself. */
bool take_time(std::string_view text, std::string_view shape, LocalTime *out)
{
    if (text.size() != shape.size())
        return false;
    LocalTime t{0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < shape.size(); i++) {
        int *field = nullptr;
        switch (shape[i]) {
        case 'Y': field = &t.year; break;
        case 'M': field = &t.month; break;
        case 'D': field = &t.day; break;
        case 'h': field = &t.hour; break;
        case 'm': field = &t.minute; break;
        case 's': field = &t.second; break;
        default:
            if (text[i] != shape[i])
                return false;
            continue;
        }
        if (text[i] < '0' || text[i] > '9')
            return false;
        *field = *field * 10 + (text[i] - '0');
    }
    if (!plausible(t))
        return false;
    *out = t;
    return true;
}

} // namespace

bool parse_time_stamp(std::string_view text, LocalTime *out)
{
    return take_time(text, "YYYY-MM-DD hh:mm:ss", out);
}

bool is_dated_folder_name(std::string_view name, LocalTime *time, uint32_t *n)
{
    /* YYYY-MM-DD_HHMMSS, then nothing or "-" and a number from 1 without
     * a leading zero (at most 9 digits: far beyond what a second takes). */
    const size_t base = 17;
    LocalTime t;
    if (name.size() < base || !take_time(name.substr(0, base), "YYYY-MM-DD_hhmmss", &t))
        return false;
    std::string_view rest = name.substr(base);
    uint32_t v = 1;
    if (!rest.empty()) {
        if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0')
            return false;
        v = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + uint32_t(c - '0');
        }
    }
    if (time)
        *time = t;
    if (n)
        *n = v;
    return true;
}

bool dated_before(std::string_view a, std::string_view b)
{
    LocalTime ta, tb;
    uint32_t na = 0, nb = 0;
    const bool da = is_dated_folder_name(a, &ta, &na), db = is_dated_folder_name(b, &tb, &nb);
    if (da && db)
        return ta != tb ? ta < tb : na < nb;
    return a < b;
}

/* ---- the manifest ------------------------------------------------------ */

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view damaged_prefix = "copied, damaged: ";
constexpr std::string_view failed_prefix = "failed: ";

/* A name or text of the engine as it stands in a line, and back. */
std::string field(std::string_view native) { return os::escape_controls(os::native_to_utf8(native)); }

bool unfield(std::string_view text, std::string *native)
{
    std::string utf8;
    return os::unescape_controls(text, &utf8) && os::native_from_utf8(utf8, native);
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

/* A table whose copy is in place, sound or damaged: its members follow. */
bool in_place(const ManifestTable &t)
{
    return t.result == "copied" || t.damaged || starts_with(t.result, damaged_prefix);
}

/* The table's "  result:" text. */
std::string result_field(const ManifestTable &t)
{
    if (t.damaged)
        return std::string(damaged_prefix) + field(t.damage);
    if (t.result == "copied")
        return "copied";
    if (starts_with(t.result, damaged_prefix))
        return std::string(damaged_prefix) + field(t.result.substr(damaged_prefix.size()));
    if (starts_with(t.result, failed_prefix))
        return std::string(failed_prefix) + field(t.result.substr(failed_prefix.size()));
    /* Anything else is no copy this manifest can vouch for. */
    return std::string(failed_prefix) + field(t.result);
}

bool parse_result_field(std::string_view text, ManifestTable *t)
{
    if (text == "copied") {
        t->result = "copied";
        return true;
    }
    if (starts_with(text, damaged_prefix)) {
        t->result = "copied";
        t->damaged = true;
        return unfield(text.substr(damaged_prefix.size()), &t->damage);
    }
    if (starts_with(text, failed_prefix)) {
        std::string why;
        if (!unfield(text.substr(failed_prefix.size()), &why))
            return false;
        t->result = std::string(failed_prefix) + why;
        return true;
    }
    return false;
}

/* "123456 xxh128:<hex> NAME" */
bool parse_member(std::string_view text, ManifestMember *m)
{
    size_t sp = text.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 20)
        return false;
    uint64_t v = 0;
    for (char c : text.substr(0, sp)) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    std::string_view rest = text.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    if (sp2 == 0 || sp2 == std::string_view::npos || sp2 + 1 >= rest.size())
        return false;
    m->size = v;
    m->digest = std::string(rest.substr(0, sp2));
    return unfield(rest.substr(sp2 + 1), &m->file_name) && !m->file_name.empty();
}

/* Takes "key" off the front of line. */
bool take(std::string_view *line, std::string_view key)
{
    if (!starts_with(*line, key))
        return false;
    line->remove_prefix(key.size());
    return true;
}

/* Version 1: lines in the engine's bytes, each table on one line. */
bool parse_v1(std::string_view text, Manifest *out)
{
    out->version = 1;
    bool have_result = false;
    while (!text.empty()) {
        std::string_view line = os::take_line(text);
        if (take(&line, "alias: ")) {
            out->alias = std::string(line);
        } else if (take(&line, "started: ")) {
            if (!parse_time_stamp(line, &out->started))
                return false;
        } else if (take(&line, "finished: ")) {
            if (!parse_time_stamp(line, &out->finished))
                return false;
        } else if (take(&line, "table: ")) {
            /* The file name ends at its ".db: "; a name may hold ": ". */
            size_t end = line.find(".db: ");
            if (end == std::string_view::npos)
                return false;
            ManifestTable t;
            t.file_name = std::string(line.substr(0, end + 3));
            t.result = std::string(line.substr(end + 5));
            out->tables.push_back(std::move(t));
        } else if (take(&line, "result: ")) {
            out->result = std::string(line);
            have_result = true;
        }
    }
    return have_result;
}

bool parse_v2(std::string_view text, Manifest *out)
{
    out->version = 2;
    std::string_view line = os::take_line(text);
    if (!take(&line, "alias: ") || !unfield(line, &out->alias))
        return false;
    line = os::take_line(text);
    if (!take(&line, "started: ") || !parse_time_stamp(line, &out->started))
        return false;
    for (;;) {
        if (text.empty())
            return false;
        line = os::take_line(text);
        if (take(&line, "finished: "))
            break;
        if (!take(&line, "table: "))
            return false;
        ManifestTable t;
        if (!unfield(line, &t.file_name) || t.file_name.empty())
            return false;
        line = os::take_line(text);
        if (!take(&line, "  result: ") || !parse_result_field(line, &t))
            return false;
        for (;;) {
            std::string_view rest = text;
            std::string_view next = os::take_line(rest);
            if (!take(&next, "  member: "))
                break;
            ManifestMember m;
            if (t.result != "copied" || !parse_member(next, &m))
                return false;
            t.members.push_back(std::move(m));
            text = rest;
        }
        out->tables.push_back(std::move(t));
    }
    if (!parse_time_stamp(line, &out->finished))
        return false;
    line = os::take_line(text);
    if (!take(&line, "result: "))
        return false;
    out->result = std::string(line);
    if (out->result != "complete" && !starts_with(out->result, "incomplete"))
        return false;
    return text.empty();
}

} // namespace

bool is_sound(const ManifestTable &t) { return t.result == "copied" && !t.damaged; }

bool is_counted(const Manifest &m)
{
    if (m.tables.empty() || m.other_failures != 0 || m.result != "complete")
        return false;
    for (const ManifestTable &t : m.tables)
        if (!is_sound(t))
            return false;
    return true;
}

std::string manifest_result(const Manifest &m)
{
    size_t failed = 0, damaged = 0;
    for (const ManifestTable &t : m.tables) {
        if (t.result != "copied")
            failed++;
        else if (t.damaged)
            damaged++;
    }
    if (!m.tables.empty() && failed == 0 && damaged == 0 && m.other_failures == 0)
        return "complete";
    const std::string of = " of " + std::to_string(m.tables.size()) +
                           (m.tables.size() == 1 ? " table " : " tables ");
    std::vector<std::string> parts;
    if (m.tables.empty())
        parts.push_back("no tables");
    if (failed)
        parts.push_back(std::to_string(failed) + of + "failed");
    if (damaged)
        parts.push_back(std::to_string(damaged) + of + "copied but damaged");
    if (m.other_failures)
        parts.push_back("the table list could not be read to its end");
    std::string s = "incomplete: ";
    for (size_t i = 0; i < parts.size(); i++)
        s += (i ? ", " : "") + parts[i];
    return s;
}

std::string manifest_text(const Manifest &m)
{
    std::string s(bom);
    auto line = [&s](std::string_view a, std::string_view b = {}) {
        s += a;
        s += b;
        s += crlf;
    };
    line(manifest_magic);
    line("alias: ", field(m.alias));
    line("started: ", time_stamp(m.started));
    for (const ManifestTable &t : m.tables) {
        line("table: ", field(t.file_name));
        line("  result: ", result_field(t));
        if (!in_place(t))
            continue;
        for (const ManifestMember &mm : t.members)
            line("  member: ", std::to_string(mm.size) + " " +
                                   (mm.digest.empty() ? std::string("-") : field(mm.digest)) +
                                   " " + field(mm.file_name));
    }
    line("finished: ", time_stamp(m.finished));
    line("result: ", manifest_result(m));
    return s;
}

bool parse_manifest(std::string_view text, Manifest *out)
{
    *out = Manifest{};
    /* Every line ends with its line end, the last one too: a text cut
     * short in its last line is no manifest. */
    if (text.empty() || text.back() != '\n')
        return false;
    if (starts_with(text, bom))
        text.remove_prefix(bom.size());
    std::string_view first = os::take_line(text);
    bool ok = first == manifest_magic    ? parse_v2(text, out)
              : first == manifest_magic_v1 ? parse_v1(text, out)
                                          : false;
    if (!ok)
        *out = Manifest{};
    return ok;
}

os::Status make_dated_folder(const std::string &folder, const LocalTime &t, std::string *path)
{
    const std::string base = dated_folder_name(t);
    os::Status st;
    for (int n = 1; n <= 100; n++) {
        std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        *path = os::join(folder, name);
        st = os::make_dir(*path);
        if (st || st.err != os::Err::exists)
            return st;
    }
    return st;
}

os::Status write_manifest(const std::string &dated_folder, const Manifest &m)
{
    return os::replace_file_contents(os::join(dated_folder, manifest_name), manifest_text(m));
}

/* ---- the folders of a set ---------------------------------------------- */

namespace {

/* A manifest is a few lines a table: far below this. */
constexpr uint64_t manifest_max_size = uint64_t(16) << 20;

} // namespace

os::Status read_manifest_text(const os::Dir &dir, std::string *text)
{
    text->clear();
    os::File f;
    if (os::Status st = dir.open_file(manifest_name, &f); !st)
        return st;
    uint64_t size = 0;
    if (os::Status st = f.size(&size); !st)
        return st;
    if (size > manifest_max_size)
        return {os::Err::invalid, 0, f.path()};
    text->resize(size_t(size));
    return f.read_at(0, text->data(), text->size());
}

namespace {

/* The base of a name of pdxkeep's replacement files ("T.DB.pdxkeep-new",
 * "T.pdxkeep-journal", "T.pdxkeep-lock" ...): what comes before its first
 * dot; "" for other names, and for the folder's lock file, which is no
 * table's. */
std::string leftover_base(const std::string &name)
{
    if (name.find(".pdxkeep-") == std::string::npos)
        return "";
    return name.substr(0, name.find('.'));
}

/* The names of the plain files among entries. */
std::vector<std::string> file_names(const std::vector<os::Dir::Entry> &entries)
{
    std::vector<std::string> names;
    for (const os::Dir::Entry &e : entries)
        if (e.kind == os::Kind::file)
            names.push_back(e.name);
    return names;
}

} // namespace

os::Status unfinished_backups(const std::string &folder, std::vector<UnfinishedBackup> *out)
{
    out->clear();
    os::Dir top;
    std::vector<os::Dir::Entry> entries;
    if (os::Status st = top.open(folder, os::Follow::links); !st)
        return st;
    if (os::Status st = top.list(&entries); !st)
        return st;
    std::sort(entries.begin(), entries.end(),
              [](const os::Dir::Entry &a, const os::Dir::Entry &b) { return dated_before(a.name, b.name); });
    for (const os::Dir::Entry &e : entries) {
        UnfinishedBackup u;
        std::string text;
        std::vector<os::Dir::Entry> inside;
        if (e.kind != os::Kind::dir || !is_dated_folder_name(e.name) ||
            !u.dir.open_sub(top, e.name) ||
            read_manifest_text(u.dir, &text).err != os::Err::not_found || !u.dir.list(&inside))
            continue;
        /* What marks it as a backup of ours that stopped: pdxkeep's own
         * files, a table, or nothing at all; a folder that holds only
         * other files (what a user kept beside a removed backup) is not. */
        bool table = false, ours = false;
        for (const os::Dir::Entry &i : inside) {
            ours = ours || i.name == ".pdxkeep-lock"; /* engine/replace.h's folder_lock_name */
            std::string base = leftover_base(i.name);
            if (!base.empty() && std::find(u.bases.begin(), u.bases.end(), base) == u.bases.end())
                u.bases.push_back(base);
            size_t dot = i.name.rfind('.');
            table = table || (dot != std::string::npos && os::iequals_ascii(i.name.substr(dot), ".DB"));
        }
        if (u.bases.empty() && !table && !ours && !inside.empty())
            continue;
        u.name = e.name;
        out->push_back(std::move(u));
    }
    return {};
}

/* ---- retention --------------------------------------------------------- */

std::string table_base(const std::string &file_name)
{
    size_t dot = file_name.rfind('.');
    return dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

namespace {

/* A backup of the set, as it was looked at. */
struct Found {
    std::string name;
    LocalTime time;
    uint32_t n = 1;
    Manifest manifest;
    std::string text;           /* the manifest as read */
    os::Dir::Id id;
};

/* Which table a manifest's name is, across the backups of a set: on
 * Windows as the file system compares names (a table whose name changed
 * case is one table); where case counts, two spellings are two tables
 * (case twins), each with its own newest sound copy. */
std::string table_key(const std::string &file_name)
{
#ifdef _WIN32
    return os::fold_name(file_name);
#else
    return file_name;
#endif
}

PruneStep kept(const std::string &name, std::string why)
{
    return {PruneStep::What::kept, name, std::move(why)};
}

/* Removes one backup of the set: its listed members and its manifest,
 * then its folder when that left it empty.  Everything is done relative
 * to the folder as it is opened now, and only when it is still the one
 * that was looked at, with the same manifest. */
PruneStep remove_backup(const os::Dir &top, const Found &f)
{
    os::Dir dir;
    if (os::Status st = dir.open_sub(top, f.name); !st)
        return kept(f.name, st.err == os::Err::link ? "it is a link now, which is not followed"
                                                    : os::describe(st, "open"));
    os::Dir::Id id;
    std::string text;
    if (!dir.id(&id) || !(id == f.id))
        return kept(f.name, "it is another folder than the one looked at");
    if (!read_manifest_text(dir, &text) || text != f.text)
        return kept(f.name, "its manifest changed since it was looked at");
    std::vector<os::Dir::Entry> entries;
    if (os::Status st = dir.list(&entries); !st)
        return kept(f.name, os::describe(st, "list"));
    const std::vector<std::string> files = file_names(entries);
    std::vector<std::string> doomed;
    for (const ManifestTable &t : f.manifest.tables) {
        if (t.result != "copied")
            continue;
        /* Only files of the table's family, even where a manifest names
         * others: the listed members (version 1 lists none: the family). */
        for (const paradox::FamilyMember &m :
             paradox::family_members(files, table_base(t.file_name))) {
            const auto listed = [&](const ManifestMember &mm) { return mm.file_name == m.file_name; };
            if (t.members.empty() || std::any_of(t.members.begin(), t.members.end(), listed))
                doomed.push_back(m.file_name);
        }
    }
    os::Status status;
    for (const std::string &name : doomed)
        if (os::Status st = dir.remove_file(name); !st && status)
            status = st;
    /* The manifest last: while any of its tables is left, it stays and
     * marks the folder for the next run. */
    if (status) {
        dir.remove_file(std::string(manifest_name) + ".tmp");
        status = dir.remove_file(manifest_name);
    }
    if (!status)
        return kept(f.name, os::describe(status, "remove"));
    if (os::Status st = dir.list(&entries); !st || !entries.empty())
        return kept(f.name, "other files are in it, which are kept");
    dir.close(); /* Windows: a folder held so cannot be removed */
    if (os::Status st = top.remove_dir(f.name); !st)
        return kept(f.name, os::describe(st, "remove"));
    return {PruneStep::What::removed, f.name, ""};
}

} // namespace

std::vector<PruneStep> prune_backups(const std::string &folder, const Retention &r)
{
    std::vector<PruneStep> steps;
    os::Dir top;
    std::vector<os::Dir::Entry> entries;
    if (r.keep == 0 || !top.open(folder, os::Follow::links) || !top.list(&entries))
        return steps;
    std::sort(entries.begin(), entries.end(),
              [](const os::Dir::Entry &a, const os::Dir::Entry &b) { return dated_before(a.name, b.name); });

    std::vector<Found> set;
    for (const os::Dir::Entry &e : entries) {
        Found f;
        if (!is_dated_folder_name(e.name, &f.time, &f.n))
            continue;
        f.name = e.name;
        if (e.kind == os::Kind::link) {
            steps.push_back({PruneStep::What::warning, e.name,
                             "a link, not a folder of this backup set; not followed"});
            continue;
        }
        os::Dir dir;
        if (e.kind != os::Kind::dir || !dir.open_sub(top, e.name) || !dir.id(&f.id))
            continue;
        os::Status st = read_manifest_text(dir, &f.text);
        if (st.err == os::Err::not_found)
            continue; /* an unfinished backup: never counted, never removed */
        if (!st || !parse_manifest(f.text, &f.manifest)) {
            steps.push_back({PruneStep::What::warning, e.name,
                             "its manifest does not read (damaged, or of a later pdxtool); left alone"});
            continue;
        }
        if (!os::iequals_ascii(f.manifest.alias, r.alias))
            continue; /* another alias's backup */
        if (e.name != r.own && (f.time > r.started || f.manifest.started > r.started)) {
            steps.push_back({PruneStep::What::warning, e.name,
                             "dated later than this backup's start (" + time_stamp(r.started) +
                                 "); neither counted nor removed"});
            continue;
        }
        set.push_back(std::move(f));
    }

    size_t own = set.size();
    std::vector<size_t> counted;
    for (size_t i = 0; i < set.size(); i++) {
        if (set[i].name == r.own)
            own = i;
        if (is_counted(set[i].manifest))
            counted.push_back(i);
    }
    if (own == set.size() || !is_counted(set[own].manifest) || counted.size() <= r.keep)
        return steps;
    const size_t oldest_kept = counted[counted.size() - r.keep];

    /* The newest sound copy of each table of the set. */
    struct Newest {
        size_t holder;
        std::string name;
    };
    std::vector<std::pair<std::string, Newest>> newest;   /* key, in first-seen order */
    for (size_t i = 0; i < set.size(); i++)
        for (const ManifestTable &t : set[i].manifest.tables) {
            if (!is_sound(t))
                continue;
            const std::string key = table_key(t.file_name);
            auto it = std::find_if(newest.begin(), newest.end(),
                                   [&](const auto &p) { return p.first == key; });
            if (it == newest.end())
                newest.push_back({key, {i, t.file_name}});
            else
                it->second = {i, t.file_name};
        }

    for (size_t i = 0; i < oldest_kept; i++) {
        if (i == own)
            continue;
        std::string tables;
        for (const auto &p : newest)
            if (p.second.holder == i)
                tables += (tables.empty() ? "" : ", ") + p.second.name;
        if (!tables.empty())
            steps.push_back(kept(set[i].name, "it holds the newest sound copy of " + tables));
        else
            steps.push_back(remove_backup(top, set[i]));
    }
    return steps;
}

/* ---- the log ----------------------------------------------------------- */

std::string log_line(const LocalTime &t, std::string_view text)
{
    std::string s = time_stamp(t);
    s += ' ';
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    s += os::escape_line(os::native_to_utf8(text));
    s += crlf;
    return s;
}

os::Status LogFile::open(const std::string &path)
{
    file_.close();
    /* The log's folder is made as the backup folder is, one level: a
     * nightly task that logs into its backup folder works on its first
     * run, before the backup has made that folder. */
    std::string dir = os::dir_part(path);
    while (dir.size() > 1 && os::is_separator(dir.back()) && dir[dir.size() - 2] != ':')
        dir.pop_back();
    if (!dir.empty() && !os::is_dir(dir))
        if (os::Status st = os::make_dir(dir); !st && st.err != os::Err::exists)
            return st;
    /* No link followed: a name on a command line is still a name in a
     * folder that others may write. */
    const auto open = [&](os::Mode m) {
        return file_.open(path, m, os::Share::share_all, os::Follow::no_links);
    };
    os::Status st = open(os::Mode::read_write);
    if (st.err == os::Err::not_found)
        st = open(os::Mode::create_new);
    if (st.err == os::Err::exists) /* created meanwhile by another run */
        st = open(os::Mode::read_write);
    if (!st)
        return st;
    uint64_t size = 0;
    if (!(st = file_.size(&size)) || (size == 0 && !(st = file_.write_at(0, bom.data(), bom.size()))))
        file_.close();
    return st;
}

os::Status LogFile::append(const LocalTime &t, std::string_view text)
{
    if (!file_.is_open())
        return {os::Err::invalid, 0, ""};
    const std::string line = log_line(t, text);
    uint64_t end = 0;
    if (os::Status st = file_.size(&end); !st)
        return st;
    return file_.write_at(end, line.data(), line.size());
}

} // namespace pdxtool
