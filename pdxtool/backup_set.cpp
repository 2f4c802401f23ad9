#include "pdxtool/backup_set.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "os/file.h"
#include "paradox/family.h"

namespace pdxtool {

/* ---- command lines ----------------------------------------------------- */

namespace {

constexpr unsigned keep_max = 100000;

/* One pass over the arguments: options with their values, the rest in
 * order.  Gives "" or the fault. */
struct Scanned {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;   /* name, value */
};

std::string scan(const std::vector<std::string> &args,
                 const std::vector<std::string> &with_value,
                 const std::vector<std::string> &flags, Scanned *out)
{
    bool options_end = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (options_end || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        bool takes_value = std::find(with_value.begin(), with_value.end(), name) != with_value.end();
        bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
        if (!takes_value && !is_flag)
            return "unknown option " + name;
        for (const auto &o : out->options)
            if (o.first == name)
                return name + " given twice";
        if (is_flag) {
            if (inline_value)
                return name + " takes no value";
        } else if (!inline_value) {
            if (i + 1 >= args.size())
                return name + " needs a value";
            value = args[++i];
        }
        if (takes_value && value.empty())
            return name + " needs a value";
        out->options.emplace_back(name, value);
    }
    return "";
}

const std::string *option(const Scanned &s, const char *name)
{
    for (const auto &o : s.options)
        if (o.first == name)
            return &o.second;
    return nullptr;
}

bool parse_count(const std::string &s, unsigned *out)
{
    if (s.empty() || s.size() > 6)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    *out = v;
    return true;
}

} // namespace

std::string parse_backup_command(const std::vector<std::string> &args, BackupCommand *out)
{
    *out = BackupCommand{};
    Scanned s;
    if (std::string e = scan(args, {"--keep", "--log"}, {"--dated"}, &s); !e.empty())
        return e;
    if (s.positional.size() != 2)
        return "backup takes an alias and a folder";
    out->alias = s.positional[0];
    out->folder = s.positional[1];
    if (out->alias.empty() || out->folder.empty())
        return "the alias and the folder must not be empty";
    out->dated = option(s, "--dated") != nullptr;
    if (const std::string *k = option(s, "--keep")) {
        if (!parse_count(*k, &out->keep) || out->keep == 0 || out->keep > keep_max)
            return "--keep takes a number of backups from 1 to " + std::to_string(keep_max);
        if (!out->dated)
            return "--keep needs --dated: it removes old dated backups only";
    }
    if (const std::string *l = option(s, "--log"))
        out->log = *l;
    return "";
}

std::string parse_pack_command(const std::vector<std::string> &args, PackCommand *out)
{
    *out = PackCommand{};
    Scanned s;
    if (std::string e = scan(args, {"--alias", "--log"}, {}, &s); !e.empty())
        return e;
    if (const std::string *a = option(s, "--alias"))
        out->alias = *a;
    if (const std::string *l = option(s, "--log"))
        out->log = *l;
    if (!out->alias.empty() && !s.positional.empty())
        return "pack takes either --alias or table files, not both";
    if (out->alias.empty() && s.positional.empty())
        return "pack needs --alias ALIAS or table files";
    out->tables = s.positional;
    for (const std::string &t : out->tables)
        if (t.empty())
            return "a table file name must not be empty";
    return "";
}

/* ---- time -------------------------------------------------------------- */

LocalTime local_time_now()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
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

bool is_dated_folder_name(std::string_view name)
{
    /* YYYY-MM-DD_HHMMSS, then nothing or "-" and a number from 2. */
    static const char shape[] = "dddd-dd-dd_dddddd";
    const size_t n = sizeof shape - 1;
    if (name.size() < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        bool digit = name[i] >= '0' && name[i] <= '9';
        if (shape[i] == 'd' ? !digit : name[i] != shape[i])
            return false;
    }
    std::string_view rest = name.substr(n);
    if (rest.empty())
        return true;
    if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0')
        return false;
    for (char c : rest.substr(1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* ---- the manifest ------------------------------------------------------ */

std::string manifest_text(const Manifest &m)
{
    std::string s = std::string(manifest_magic) + "\n";
    s += "alias: " + m.alias + "\n";
    s += "started: " + time_stamp(m.started) + "\n";
    for (const ManifestTable &t : m.tables)
        s += "table: " + t.file_name + ": " + t.result + "\n";
    s += "finished: " + time_stamp(m.finished) + "\n";
    if (m.failures == 0)
        s += "result: complete\n";
    else
        s += "result: incomplete, " + std::to_string(m.failures) + " of " +
             std::to_string(m.tables.size()) + " tables failed\n";
    return s;
}

bool manifest_tables(std::string_view text, std::vector<std::string> *file_names)
{
    file_names->clear();
    bool first = true;
    while (!text.empty()) {
        std::string_view line = os::take_line(text);
        if (first) {
            if (line != manifest_magic)
                return false;
            first = false;
            continue;
        }
        if (line.substr(0, 7) != "table: ")
            continue;
        line.remove_prefix(7);
        /* The file name ends at its ".db: "; a name may hold ": " itself. */
        size_t end = line.find(".db: ");
        if (end != std::string_view::npos)
            file_names->emplace_back(line.substr(0, end + 3));
    }
    return !first;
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

static os::Status write_whole(const std::string &path, std::string_view text)
{
    os::File f;
    if (os::Status st = f.open(path, os::Mode::create_always, os::Share::exclusive); !st)
        return st;
    if (os::Status st = f.write_at(0, text.data(), text.size()); !st)
        return st;
    return f.flush();
}

os::Status write_manifest(const std::string &dated_folder, const Manifest &m)
{
    const std::string final_path = os::join(dated_folder, manifest_name);
    const std::string temp_path = final_path + ".tmp";
    if (os::Status st = write_whole(temp_path, manifest_text(m)); !st) {
        os::remove_file(temp_path);
        return st;
    }
    if (os::Status st = os::rename_replace(temp_path, final_path); !st) {
        os::remove_file(temp_path);
        return st;
    }
    return os::flush_dir(dated_folder);
}

/* ---- pruning ----------------------------------------------------------- */

namespace {

/* A manifest is a few lines a table: far below this. */
constexpr uint64_t manifest_max_size = uint64_t(16) << 20;

bool read_manifest(const std::string &dir, std::vector<std::string> *tables)
{
    os::File f;
    if (!f.open(os::join(dir, manifest_name), os::Mode::read, os::Share::share_all))
        return false;
    uint64_t size = 0;
    if (!f.size(&size) || size > manifest_max_size)
        return false;
    std::string text(size_t(size), '\0');
    if (!f.read_at(0, text.data(), text.size()))
        return false;
    return manifest_tables(text, tables);
}

} // namespace

std::vector<std::string> marked_backups(const std::string &folder)
{
    std::vector<os::DirEntry> entries;
    std::vector<std::string> out;
    if (!os::list_dir(folder, &entries))
        return out;
    for (const os::DirEntry &e : entries) {
        std::vector<std::string> tables;
        if (e.is_dir && is_dated_folder_name(e.name) &&
            read_manifest(os::join(folder, e.name), &tables))
            out.push_back(e.name);
    }
    /* The names sort by time, and "-2" after its plain name.  Compare the
     * time part first so that "..._020000-10" follows "..._020000-9". */
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        std::string_view ta = std::string_view(a).substr(0, 17), tb = std::string_view(b).substr(0, 17);
        if (ta != tb)
            return ta < tb;
        if (a.size() != b.size())
            return a.size() < b.size();
        return a < b;
    });
    return out;
}

std::vector<PruneStep> prune_backups(const std::string &folder, unsigned keep,
                                     bool last_backup_failed)
{
    std::vector<PruneStep> steps;
    if (last_backup_failed || keep == 0)
        return steps;
    std::vector<std::string> marked = marked_backups(folder);
    if (marked.size() <= keep)
        return steps;
    marked.resize(marked.size() - keep);  /* the oldest ones */
    for (const std::string &name : marked) {
        PruneStep step;
        step.name = name;
        const std::string dir = os::join(folder, name);
        std::vector<std::string> tables, files;
        if (!read_manifest(dir, &tables) || !os::list_file_names(dir, &files)) {
            step.why = "its manifest or its files could not be read";
            steps.push_back(step);
            continue;
        }
        os::Status status;
        for (const std::string &table : tables) {
            std::string base = table.substr(0, table.size() - 3);
            for (const paradox::FamilyMember &m : paradox::family_members(files, base))
                if (os::Status st = os::remove_file(os::join(dir, m.file_name)); !st && status)
                    status = st;
        }
        /* The manifest last: while any of its tables is left, it stays and
         * marks the folder for the next run. */
        if (status) {
            os::remove_file(os::join(dir, std::string(manifest_name) + ".tmp"));
            status = os::remove_file(os::join(dir, manifest_name));
        }
        if (!status)
            step.why = os::describe(status, "remove");
        else if (!os::remove_dir(dir))
            step.why = "other files are in it, which are kept";
        else
            step.removed = true;
        steps.push_back(step);
    }
    return steps;
}

/* ---- the log ----------------------------------------------------------- */

std::string log_line(const LocalTime &t, std::string_view line)
{
    std::string s = time_stamp(t);
    s += ' ';
    s += line;
    if (s.empty() || s.back() != '\n')
        s += '\n';
    return s;
}

os::Status append_to_file(const std::string &path, std::string_view text)
{
    os::File f;
    os::Status st = f.open(path, os::Mode::read_write, os::Share::share_all);
    if (st.err == os::Err::not_found)
        st = f.open(path, os::Mode::create_new, os::Share::share_all);
    if (st.err == os::Err::exists) /* created meanwhile by another run */
        st = f.open(path, os::Mode::read_write, os::Share::share_all);
    if (!st)
        return st;
    uint64_t end = 0;
    if (os::Status s = f.size(&end); !s)
        return s;
    return f.write_at(end, text.data(), text.size());
}

} // namespace pdxtool
