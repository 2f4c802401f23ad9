/*
 * engine/copy.cpp - DbiCopyTable: a whole table family to a destination,
 * never a half-written table under the final names (see copy.h).
 */
#include "engine/copy.h"

#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/handles.h"
#include "engine/lists.h"
#include "engine/names.h"
#include "engine/replace.h"
#include "paradox/digest.h"
#include "paradox/family.h"
#include "paradox/format.h"

#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace engine {

namespace {

/* What must not change while a copy reads the source: every member's
 * size and its modification and change times (a record rewritten in its
 * block changes neither a size nor, always, a header byte), the .DB's
 * header and the .MB's header block, and the family's names. */
struct Snapshot {
    std::vector<uint8_t> db_header, mb_header;
    std::vector<os::File::Look> looks;      /* sizes and times, member by member */
    std::vector<std::string> names;
    bool operator==(const Snapshot &) const = default;
};

} // namespace

/* One read of the first 4 KiB holds the whole header of most tables
 * (headers of 2 and 4 KiB); a longer one is read on from there. */
os::Status read_db_header(os::File &db, uint64_t size, std::vector<uint8_t> *out)
{
    namespace fmt = paradox::fmt;
    constexpr size_t first = 0x1000;
    out->assign(size_t(size < first ? size : first), 0);
    size_t got = 0;
    if (os::Status st = db.read_some(0, out->data(), out->size(), &got); !st)
        return st;
    uint64_t n = got >= fmt::h_header_size + 2 ? fmt::le16(out->data() + fmt::h_header_size) : 0;
    if (n < fmt::common_header_end)
        n = 0x800;
    if (n > size)
        n = size;
    /* What the read gave, up to n: a file cut short since its size was
     * taken compares as what it now holds, as a second read would. */
    const size_t have = got;
    out->resize(size_t(n));
    if (n <= have)
        return {};
    return db.read_some(have, out->data() + have, out->size() - have, &got);
}

namespace {

/* The .MB's header block (its first 4 KiB), which a blob written in place
 * of another changes (its modification counter, docs/format.md). */
os::Status read_mb_header(os::File &mb, uint64_t size, std::vector<uint8_t> *out)
{
    out->assign(size_t(size < paradox::fmt::mb_unit ? size : paradox::fmt::mb_unit), 0);
    size_t got = 0;
    return mb.read_some(0, out->data(), out->size(), &got);
}

/* The names of base's members among a look at its family's names. */
std::vector<std::string> member_names(const std::vector<std::string> &names,
                                      const std::string &base)
{
    std::vector<std::string> out;
    for (const auto &m : paradox::family_members(names, base))
        out.push_back(m.file_name);
    return out;
}

/* names: the family's names when the caller has just listed them;
 * mb: the index of the .MB among files, or -1.  paths: null for the look
 * before the copy, each member's file through its handle (the look its
 * open took, where the file layer keeps one); for the look
 * after it, the members' paths: each name must still name the file its
 * handle read (File::look_at, *moved when one does not), and its size
 * and times are taken in that same look. */
os::Status take_snapshot(const std::string &folder, const std::string &base,
                         std::vector<os::File> &files, int mb, Snapshot *out,
                         const std::vector<std::string> *names = nullptr,
                         const std::vector<std::string> *paths = nullptr, bool *moved = nullptr)
{
    out->looks.assign(files.size(), {});
    for (size_t i = 0; i < files.size(); i++) {
        if (!paths) {
            /* The open's own look will do: taken before anything was read */
            if (!files[i].opened_look(&out->looks[i]))
                if (os::Status st = files[i].look(&out->looks[i]); !st)
                    return st;
        } else if (!files[i].look_at((*paths)[i], &out->looks[i])) {
            *moved = true;
            return {};
        }
    }
    if (os::Status st = read_db_header(files[0], out->looks[0].size, &out->db_header); !st)
        return st;
    out->mb_header.clear();
    if (mb >= 0)
        if (os::Status st = read_mb_header(files[size_t(mb)], out->looks[size_t(mb)].size,
                                           &out->mb_header); !st)
            return st;
    std::vector<std::string> listed;
    if (!names) {
        if (os::Status st = os::list_family_names(folder, base, &listed); !st)
            return st;
        names = &listed;
    }
    out->names = member_names(*names, base);
    return {};
}

struct Job {
    std::string src_folder, src_base;
    std::vector<paradox::FamilyMember> members;     /* .DB first */
    std::vector<std::string> src_names;             /* the source family's, as listed */
    std::string dest_dir, dest_base;
    std::vector<paradox::FamilyMember> older;       /* the older copy's members */
    Replacement replacement;
    std::string dest_name;                          /* as DbiCopyTable was given it */
    uint64_t bytes = 0;                             /* what the temporaries hold */
    bool grouped = false;                           /* committed with a copy group */
    std::vector<CopiedMember> copied;               /* what the temporaries hold, member by member */

    std::string src_path(size_t i) const { return os::join(src_folder, members[i].file_name); }
    /* The older member it replaces, if any (same name but for case). */
    const paradox::FamilyMember *replaces(size_t i) const
    {
        for (const auto &o : older)
            if (os::same_name(o.file_name, dest_base + "." + members[i].ext))
                return &o;
        return nullptr;
    }
    std::string final_name(size_t i) const
    {
        const paradox::FamilyMember *o = replaces(i);
        return o ? o->file_name : dest_base + "." + members[i].ext;
    }
    std::string final_path(size_t i) const { return os::join(dest_dir, final_name(i)); }
    int mb_index() const
    {
        for (size_t i = 0; i < members.size(); i++)
            if (members[i].kind == paradox::MemberKind::mb)
                return int(i);
        return -1;
    }
};

/* Feeds the digest of one member with what the copy reads. */
void digest_piece(void *ctx, const void *data, size_t n)
{
    static_cast<paradox::StreamDigest *>(ctx)->update(data, n);
}

/* A member that is a symbolic link, as the pack reports one. */
DBIResult fail_link(const os::Status &st)
{
    return fail(DBIERR_NOTSUPPORTED,
                st.path + " is a symbolic link (to " + os::link_target(st.path) +
                    "), which a copy does not follow; copy the table from the folder that "
                    "holds its files");
}

/* One try of step 3.  *changed when the source moved under it.  room:
 * for a copy of a group, the group's count of the free space in the
 * destination folder (below), else null. */
os::Status write_temps(Job &job, bool *changed, uint64_t *room)
{
    *changed = false;
    job.copied.clear();
    /* No link followed: a member that is one would copy somebody else's
     * file (a private one, into a backup that others may read). */
    std::vector<os::File> src(job.members.size());
    for (size_t i = 0; i < src.size(); i++) {
        os::Status st = src[i].open(job.src_path(i), os::Mode::read, os::Share::share_all,
                                    os::Follow::no_links);
        if (st.err == os::Err::not_found) {
            *changed = true; /* a member went since the listing */
            return {};
        }
        if (!st)
            return st;
    }
    const int mb = job.mb_index();
    Snapshot before, after;
    if (os::Status st = take_snapshot(job.src_folder, job.src_base, src, mb, &before,
                                      &job.src_names); !st)
        return st;
    for (size_t i = 0; i < src.size(); i++)
        if (before.names.size() != src.size() || before.names[i] != job.members[i].file_name) {
            *changed = true; /* a member came or went since the listing */
            return {};
        }
    /* Room for the new copy beside the older one, which goes only at the
     * end.  A group looks at the free space once for each commit and
     * counts down what its copies write, looking again when that runs
     * short. */
    uint64_t need = 0;
    for (const os::File::Look &l : before.looks)
        need += l.size;
    if (!room || *room < need) {
        uint64_t avail = 0;
        if (!os::free_space(job.dest_dir, &avail))
            avail = UINT64_MAX; /* unknown: the writes will tell */
        if (room)
            *room = avail;
        if (avail < need)
            return {os::Err::disk_full, 0, job.dest_dir};
    }
    if (room)
        *room -= need;
    for (size_t i = 0; i < src.size(); i++) {
        os::File *temp = nullptr;
        const paradox::FamilyMember *o = job.replaces(i);
        /* The older member's permissions (and owner, where allowed), or
         * for a member new in the destination the source member's. */
        if (os::Status st = job.replacement.add(job.final_name(i),
                                                o ? os::join(job.dest_dir, o->file_name) : "",
                                                &temp, &src[i]); !st)
            return st;
        /* The digest of each piece as the temporary holds it, taken as
         * it is written (os::copy_data). */
        paradox::StreamDigest digest;
        const os::CopySeen seen{digest_piece, &digest};
        uint64_t copied = 0;
        if (os::Status st =
                os::copy_data(src[i], 0, *temp, 0, before.looks[i].size, &copied, &seen);
            !st)
            return st;
        if (copied != before.looks[i].size) {
            *changed = true; /* cut short while we read */
            return {};
        }
        job.copied.push_back({job.final_name(i), copied, digest.text()});
        if (!job.grouped)
            temp->start_flush(); /* the commit waits for them together */
    }
    /* The end state, with each member's name seen to name the file that
     * its handle reads: a member that another program replaced by a
     * rename while the first ones were being opened stays the old file
     * under an older handle, so handles alone would pass an old .DB
     * beside a new .PX.  After the last member is read: any write to any
     * member since the first look (times, sizes, headers) means a
     * mixture, copied again.  In a group the family's names are looked
     * at again for all its copies at once, before they are committed
     * (put_in_place). */
    std::vector<std::string> paths;
    for (size_t i = 0; i < src.size(); i++)
        paths.push_back(job.src_path(i));
    bool moved = false;
    if (os::Status st = take_snapshot(job.src_folder, job.src_base, src, mb, &after,
                                      job.grouped ? &job.src_names : nullptr, &paths, &moved);
        !st)
        return st;
    *changed = moved || !(before == after);
    job.bytes = need;
    return {};
}

/* The source family as the folder holds it now (listed = the caller has
 * just filled job->src_names and job->members). */
DBIResult list_source(Job *job, bool listed = false)
{
    if (!listed) {
        if (os::Status st = os::list_family_names(job->src_folder, job->src_base, &job->src_names);
            !st)
            return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    }
    job->members = paradox::family_members(job->src_names, job->src_base);
    if (job->members.empty() || job->members[0].kind != paradox::MemberKind::db)
        return fail(DBIERR_NOSUCHTABLE, "no table " + job->src_base + " in " + job->src_folder);
    for (size_t i = 1; i < job->members.size(); i++)
        if (os::iequals_ascii(job->members[i].ext, job->members[i - 1].ext))
            return fail(DBIERR_INVALIDPARAM,
                        "table " + job->src_base + ": " + job->members[i - 1].file_name +
                            " and " + job->members[i].file_name + " differ only in case");
    return DBIERR_NONE;
}

/* Splits the destination path into its folder and base name. */
bool split_destination(const std::string &dest, std::string *dir, std::string *base)
{
    std::string file = os::file_part(dest);
    *dir = os::dir_part(dest);
    return table_base_name(file.c_str(), base);
}

/* What a commit that failed leaves, in words. */
std::string commit_failure_text(const Replacement::Outcome &o, const std::string &dest_dir)
{
    return os::describe(o.st, "put the copy in place") +
           Replacement::left_text(o, "copy", "by the next copy to " + dest_dir);
}

/* The destination folder as a key: without the separators at its end. */
std::string folder_key(const std::string &dir)
{
    std::string d = dir;
    while (d.size() > 1 && os::is_separator(d.back()))
        d.pop_back();
    return d;
}

/* CopyRecord::owner's keys: a file, and the copy it belongs to. */
std::string placed_key(const std::string &dir, const std::string &name)
{
    return folder_key(dir) + '\n' + name;
}
std::string copy_key(const Job &job) { return placed_key(job.dest_dir, job.dest_base); }

/* Whether the source folder holds a case twin of the table: another .DB
 * whose name differs from its own only in case (paradox/family.h). */
bool has_case_twin(const Job &job)
{
    for (const std::string &n : job.src_names)
        if (n.size() == job.src_base.size() + 3 &&
            os::iequals_ascii(std::string_view(n).substr(job.src_base.size()), ".DB") &&
            n.compare(0, job.src_base.size(), job.src_base) != 0 &&
            os::same_name(std::string_view(n).substr(0, job.src_base.size()), job.src_base))
            return true;
    return false;
}

/* The older copy among the destination's family names: never a file that
 * this database put in place for another copy, and for a table with a
 * case twin only names of its own exact spelling.  Then no new member may
 * land on a file that is not the older copy's: where the folder does not
 * tell cases apart, that name is the other table's file (NAMECLASH). */
DBIResult find_older_copy(Job &job, const CopyRecord &record,
                          const std::vector<std::string> &dest_names)
{
    const bool twin = has_case_twin(job);
    std::vector<std::string> ours;
    std::vector<std::string> others;            /* another table's files */
    const std::string own = copy_key(job);
    for (const std::string &n : dest_names) {
        auto it = record.owner.find(placed_key(job.dest_dir, n));
        bool another = it != record.owner.end() && it->second != own;
        if (!another && twin)
            another = n.compare(0, job.dest_base.size(), job.dest_base) != 0;
        (another ? others : ours).push_back(n);
    }
    job.older = paradox::family_members(ours, job.dest_base);
    if (others.empty())
        return DBIERR_NONE;
    for (size_t i = 0; i < job.members.size(); i++) {
        const std::string name = job.final_name(i);
        if (job.replaces(i) || os::kind_of(os::join(job.dest_dir, name)) == os::Kind::missing)
            continue;
        std::string other = others[0];
        for (const std::string &n : others)
            if (os::same_name(n, name))
                other = n;
        return fail(DBIERR_NAMECLASH,
                    "table " + job.src_base + " is not copied to " + job.dest_name + ": in " +
                        job.dest_dir + " the name " + name + " is the file " + other +
                        ", another table's copy; that folder does not tell apart names that "
                        "differ only in case (copy into a folder where case counts)");
    }
    return DBIERR_NONE;
}

/* A copy now in place, recorded for the copies
 * after it (find_older_copy), and when `listed` for DbiOpenCopyList: its
 * place in record.list, or not_listed. */
constexpr size_t not_listed = size_t(-1);
size_t note_placed(CopyRecord &record, Job &job, bool listed = true)
{
    const std::string own = copy_key(job);
    for (const CopiedMember &m : job.copied)
        record.owner[placed_key(job.dest_dir, m.name)] = own;
    if (!listed)
        return not_listed;
    PlacedCopy placed;
    placed.dest_name = job.dest_name;
    placed.dest_dir = job.dest_dir;
    placed.members = std::move(job.copied);
    record.list.push_back(std::move(placed));
    return record.list.size() - 1;
}

/* What the check of record.list[slot] reads: its .DB where the copy put
 * it, and the names of its members there. */
CopyCheckItem check_item(const CopyRecord &record, size_t slot)
{
    const PlacedCopy &c = record.list[slot];
    CopyCheckItem item;
    item.slot = slot;
    item.dir = c.dest_dir;
    const std::string &db = c.members[0].name;
    item.base = db.substr(0, db.rfind('.'));
    item.path = os::join(c.dest_dir, db);
    for (const CopiedMember &m : c.members)
        item.names.push_back(m.name);
    return item;
}

/* The check of a copy in place, made here and now; out of memory, it is
 * reported as a check that could not be made. */
void check_here(CopyRecord &record, size_t slot) noexcept
{
    PlacedCopy &c = record.list[slot];
    try {
        c.check = check_copy(check_item(record, slot));
    } catch (...) {
        c.check.slot = slot;
        c.check.result = fail_exception();
        c.check.warnings = 0;
        c.check.text.clear();
    }
    c.checked = PlacedCopy::Checked::done;
}

/* A check reported to the caller: copies of what it is told, so that the
 * callback may call the engine (which may change the record). */
struct CheckReport {
    std::string dest_name, path, text;
    DBIResult result;
    uint32_t warnings;
};

CheckReport report_of(const PlacedCopy &c)
{
    return {c.dest_name, os::join(c.dest_dir, c.members[0].name), c.check.text, c.check.result,
            c.check.warnings};
}

void tell(pfDBICopyChecked told, void *data, const CheckReport &r)
{
    told(r.dest_name.c_str(), r.path.c_str(), r.result, r.warnings, r.text.c_str(), data);
}

} // namespace

/* The copies of a group that wait to be committed (copy.h). */
struct CopyGroup {
    std::vector<std::unique_ptr<Job>> waiting;
    std::unordered_set<std::string> bases;  /* their destination bases, folded */
    size_t files = 0;           /* what the waiting copies hold open */
    uint64_t bytes = 0;         /* what they wrote */
    size_t files_max = 0;
    std::vector<LateCopyFailure> failed;
    /* The source folder's names, listed once for the copies up to the
     * next commit instead of twice for each: a lookup of a name that is
     * not there, a pattern ("T.*") included, costs a scan of the whole
     * folder on some systems (Wine's case-insensitive lookup), and a
     * folder of thousands of tables made that the copy's main cost. */
    std::string source_folder;
    os::FolderNames source;
    bool source_listed = false;
    /* destination folder -> whether it is the source folder by another
     * path (a look that costs a round trip to another process on Wine) */
    std::unordered_map<std::string, bool> is_source_folder;
    /* the destination folders seen to be there (dest_folder_seen) */
    std::unordered_set<std::string> dest_folders;
    /* destination folder -> its free space at the last look, less what
     * the waiting copies wrote since (write_temps) */
    std::unordered_map<std::string, uint64_t> room;
    std::shared_ptr<CopyRecord> record;     /* the database's */
    /* Each copy in place checked where it lies (DbiRegisterCopyCheck), by
     * the checker's thread while the next copies are written (copy.h). */
    bool check = false;
    CopyChecker checker;
};

namespace {

void put_in_place(CopyGroup &g);

/* The source family's names for a copy: in a group from the group's
 * listing of the folder, else (or for a table that came after that
 * listing) from a look at this table's names alone. */
os::Status source_names(CopyGroup *g, const Job &job, std::vector<std::string> *out)
{
    if (g) {
        if (!g->source_listed) {
            if (os::Status st = g->source.list(job.src_folder); !st)
                return st;
            g->source_listed = true;
        }
        g->source.family(job.src_base, out);
        auto members = paradox::family_members(*out, job.src_base);
        if (!members.empty() && members[0].kind == paradox::MemberKind::db)
            return {};
    }
    return os::list_family_names(job.src_folder, job.src_base, out);
}

/* Whether the destination folder is there: for a group, once for each
 * folder (a folder that goes meanwhile fails the copies' creates). */
bool dest_folder_seen(CopyGroup *g, const std::string &folder)
{
    if (!g)
        return os::is_dir(folder);
    if (g->dest_folders.count(folder))
        return true;
    if (!os::is_dir(folder))
        return false;
    g->dest_folders.insert(folder);
    return true;
}

/* Whether the copy's destination folder is its source folder, by
 * another path too (a link, another spelling); once for each destination
 * folder of a group. */
bool into_source_folder(CopyGroup *g, const Job &job)
{
    if (!g)
        return os::same_file(job.src_folder, job.dest_dir);
    auto it = g->is_source_folder.find(job.dest_dir);
    if (it == g->is_source_folder.end())
        it = g->is_source_folder.emplace(job.dest_dir, os::same_file(job.src_folder, job.dest_dir))
                 .first;
    return it->second;
}

/* Step 3 with its tries, then the older copy's members that the new one
 * does not have planned to go.  group: the copy's group (a disk found
 * full puts its waiting copies in place first), null for a copy that is
 * committed on its own. */
DBIResult write_copy(Job &job, CopyGroup *group)
{
    bool changed = true;
    for (int attempt = 0; attempt < copy_tries && changed; attempt++) {
        if (attempt > 0)
            if (DBIResult r = list_source(&job))
                return r;
        os::Status st = write_temps(job, &changed, group ? &group->room[job.dest_dir] : nullptr);
        if (!st || changed)
            job.replacement.discard_new();
        if (st.err == os::Err::disk_full && group && !group->waiting.empty()) {
            /* The older copies that the waiting ones replace go now. */
            put_in_place(*group);
            changed = true;
            continue;
        }
        if (st.err == os::Err::link)
            return fail_link(st);
        if (!st)
            return fail_os(st, "copy", DBIERR_NOSUCHTABLE);
    }
    if (changed)
        return fail(DBIERR_TABLECHANGED, "table " + job.src_base + " kept changing during " +
                                             std::to_string(copy_tries) + " copies");
    /* The older copy's members that the new one does not have go too (an
     * older family without a .DB is no table, and goes whole). */
    for (const auto &o : job.older) {
        bool kept = false;
        for (size_t i = 0; i < job.members.size(); i++)
            kept = kept || job.final_name(i) == o.file_name;
        if (!kept)
            job.replacement.remove_old(o.file_name);
        /* An older member that another program holds open (Windows): the
         * copy stops here, with the older copy as it is, rather than after
         * its journal with the swap left to the next copy. */
        if (os::Status st = os::check_replaceable(os::join(job.dest_dir, o.file_name)); !st)
            return fail_os(st, "replace the older copy's");
    }
    return DBIERR_NONE;
}

/* A waiting copy whose source family gained or lost a member since the
 * copy began: copied again, on its own, with its tries as ever. */
DBIResult copy_again(Job &job)
{
    job.grouped = false;
    job.replacement.discard_new();
    if (DBIResult r = list_source(&job))
        return r;
    return write_copy(job, nullptr);
}

/* Commits the waiting copies; each is let go after (its lock with it).
 * First the source folder is listed once more: each copy's family must
 * have the members it had when its copy began. */
void put_in_place(CopyGroup &g)
{
    if (g.waiting.empty())
        return;
    os::FolderNames now;
    const bool listed = bool(now.list(g.source_folder));
    std::vector<std::string> names;
    std::vector<Replacement *> rs;
    std::vector<size_t> committed;                  /* rs[k] is waiting[committed[k]]'s */
    std::vector<LateCopyFailure> failed(g.waiting.size());
    for (size_t i = 0; i < g.waiting.size(); i++) {
        Job &j = *g.waiting[i];
        bool same = false;
        if (listed) {
            now.family(j.src_base, &names);
            same = member_names(names, j.src_base) == member_names(j.src_names, j.src_base);
        }
        if (!same)
            if (DBIResult r = copy_again(j)) {
                failed[i] = {j.dest_name, r, last_error_text()};
                continue;
            }
        rs.push_back(&j.replacement);
        committed.push_back(i);
    }
    std::vector<Replacement::Outcome> outs = Replacement::commit_together(rs);
    for (size_t k = 0; k < outs.size(); k++) {
        Job &j = *g.waiting[committed[k]];
        if (!outs[k].st) {
            failed[committed[k]] = {j.dest_name, result_of(outs[k].st, DBIERR_IO),
                                    commit_failure_text(outs[k], j.dest_dir)};
            /* A copy in place whose folder's last flush failed is no
             * copy that the list gives (its table failed, and is not
             * checked), but its files are this database's: no other copy
             * takes them for its older copy. */
            if (outs[k].in_place)
                note_placed(*g.record, j, false);
            continue;
        }
        const size_t slot = note_placed(*g.record, j);
        if (!g.check)
            continue;
        /* Its journal is gone; its lock goes below (the reader keeps a
         * later replacement of it waiting until its check is done). */
        g.record->list[slot].checked = PlacedCopy::Checked::pending;
        try {
            g.checker.add(check_item(*g.record, slot));
        } catch (const std::exception &) {
            /* out of memory: checked when the group ends, on this thread */
        }
    }
    for (LateCopyFailure &f : failed)
        if (f.result != DBIERR_NONE)
            g.failed.push_back(std::move(f));
    /* The listing serves the next copies too, unless these changed the
     * source folder (copies into the folder itself). */
    bool into_source = false;
    for (size_t i : committed)
        into_source = into_source || into_source_folder(&g, *g.waiting[i]);
    g.source = std::move(now);
    g.source_listed = listed && !into_source;
    g.room.clear(); /* the older copies they replaced are gone */
    std::vector<Replacement *> all;
    for (auto &j : g.waiting)
        all.push_back(&j->replacement);
    Replacement::release_together(all);
    g.waiting.clear();
    g.bases.clear();
    g.files = 0;
    g.bytes = 0;
}

/* Whether a waiting copy has the destination base b (the lock's name). */
bool waits_for(const CopyGroup &g, const std::string &b)
{
    return g.bases.count(os::fold_name(b)) != 0;
}

} // namespace

std::vector<LateCopyFailure> end_copy_group(Database &db)
{
    std::shared_ptr<CopyGroup> g = std::move(db.copy_group);
    db.on_close = nullptr;
    if (!g)
        return {};
    put_in_place(*g);
    CopyRecord &record = *g->record;
    for (CopyCheckOutcome &o : g->checker.finish()) {
        record.list[o.slot].check = std::move(o);
        record.list[o.slot].checked = PlacedCopy::Checked::done;
    }
    /* Those the checker could not take (out of memory) */
    for (size_t i = 0; i < record.list.size(); i++)
        if (record.list[i].checked == PlacedCopy::Checked::pending)
            check_here(record, i);
    return std::move(g->failed);
}

/* The close hook of a database whose copy group is open (Database::on_close):
 * the close puts the group's copies in place, and says the first that
 * did not go. */
static CloseReport end_group_on_close(Database &db)
{
    std::vector<LateCopyFailure> failed = end_copy_group(db);
    if (failed.empty())
        return {};
    return {failed[0].result, failed[0].dest_name + ": " + failed[0].text};
}

} // namespace engine

using namespace engine;

extern "C" DBIResult DbiCopyTable(hDBIDb hDb, BOOL16 bOverWrite, const char *pszSrcTableName,
                                  const char *pszSrcDriverType, const char *pszDestName)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiCopyTable", &db))
        return r;
    auto owned = std::make_unique<Job>();
    Job &job = *owned;
    CopyGroup *group = db->copy_group.get();
    job.grouped = group != nullptr;
    job.dest_name = pszDestName ? pszDestName : "";
    job.src_folder = db->folder;
    if (!table_base_name(pszSrcTableName, &job.src_base))
        return fail(DBIERR_INVALIDPARAM, "DbiCopyTable: bad table name");
    if (!is_paradox_driver(pszSrcDriverType))
        return fail(DBIERR_NOTSUPPORTED, "DbiCopyTable: only Paradox tables");
    if (!pszDestName || !split_destination(pszDestName, &job.dest_dir, &job.dest_base))
        return fail(DBIERR_INVALIDPARAM, "DbiCopyTable: bad destination name");
    std::string dest_folder = job.dest_dir.empty() ? "." : job.dest_dir;
    if (job.dest_dir.empty())
        job.dest_dir = ".";
    /* A family that a waiting copy holds: that copy goes in place first. */
    if (group && (waits_for(*group, job.src_base) || waits_for(*group, job.dest_base)))
        put_in_place(*group);

    /* An earlier pack of the table put right (one at work makes us busy),
     * from the same look at the family's names as the copy takes. */
    std::vector<std::string> src_names;
    if (os::Status st = source_names(group, job, &src_names); !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    FamilyRecovery rec = recover_family(job.src_folder, job.src_base, &src_names);
    if (!rec.ok())
        return fail(rec.result, rec.text);
    if (rec.state == FamilyRecovery::State::clean)
        job.src_names = std::move(src_names);
    else if (group)
        group->source_listed = false; /* the recovery changed the folder */
    if (DBIResult r = list_source(&job, rec.state == FamilyRecovery::State::clean))
        return r;
    if (group && group->files + 2 * job.members.size() + 1 > group->files_max)
        put_in_place(*group);
    if (!dest_folder_seen(group, dest_folder))
        return fail(DBIERR_DIRNOTFOUND, "destination folder " + dest_folder + " does not exist");
    /* The same folder by another path (a link, another spelling): a copy
     * onto itself.  A destination .DB that is only a hard link of the
     * source's is replaced by the rename and leaves the source as it is. */
    if (os::same_name(job.src_base, job.dest_base) && into_source_folder(group, job))
        return fail(DBIERR_SAMETABLE, "DbiCopyTable: the destination is the source");

    std::vector<std::string> dest_names;
    if (FamilyRecovery r = job.replacement.begin(job.dest_dir, job.dest_base, &dest_names);
        !r.ok())
        return fail(r.result, r.text);
    if (!db->copies)
        db->copies = std::make_shared<CopyRecord>();
    if (DBIResult r = find_older_copy(job, *db->copies, dest_names))
        return r;
    if (!job.older.empty() && !bOverWrite)
        return fail(DBIERR_TABLEEXISTS, "table " + job.dest_base + " exists in " + job.dest_dir);
    if (DBIResult r = write_copy(job, group))
        return r;
    if (group) {
        group->files += job.members.size() + 1;
        group->bytes += job.bytes;
        group->bases.insert(os::fold_name(job.dest_base));
        group->waiting.push_back(std::move(owned));
        if (group->bytes >= group_bytes_max)
            put_in_place(*group);
        return DBIERR_NONE;
    }
    Replacement::Outcome o = job.replacement.commit();
    if (!o.st) {
        if (o.in_place)
            note_placed(*db->copies, job, false);
        return fail(result_of(o.st, DBIERR_IO), commit_failure_text(o, job.dest_dir));
    }
    const size_t slot = note_placed(*db->copies, job);
    if (!db->copy_checked)
        return DBIERR_NONE;
    /* Alone, the copy is checked before the call returns: its lock first
     * let go, as a group's is. */
    owned.reset();
    check_here(*db->copies, slot);
    tell(db->copy_checked, db->copy_checked_data, report_of(db->copies->list[slot]));
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiBeginCopyGroup(hDBIDb hDb)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiBeginCopyGroup", &db))
        return r;
    if (db->copy_group)
        return fail(DBIERR_INVALIDPARAM, "DbiBeginCopyGroup: a group is open already");
    auto g = std::make_shared<CopyGroup>();
    g->files_max = os::open_file_budget();
    g->source_folder = db->folder;
    if (!db->copies)
        db->copies = std::make_shared<CopyRecord>();
    db->copies->list.clear(); /* the list starts again; what is whose stays */
    g->record = db->copies;
    g->check = db->copy_checked != nullptr;
    db->copy_group = std::move(g);
    db->on_close = end_group_on_close;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiEndCopyGroup(hDBIDb hDb, pfDBICopyFailed pfnFailed, void *pClientData)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiEndCopyGroup", &db))
        return r;
    if (!db->copy_group)
        return fail(DBIERR_INVALIDPARAM, "DbiEndCopyGroup: no group is open");
    std::vector<LateCopyFailure> failed = end_copy_group(*db);
    std::vector<CheckReport> checked;
    const pfDBICopyChecked told = db->copy_checked;
    void *const told_data = db->copy_checked_data;
    if (told && db->copies)
        for (const PlacedCopy &c : db->copies->list)
            if (c.checked == PlacedCopy::Checked::done)
                checked.push_back(report_of(c));
    /* The callbacks may call the engine (their own last error text, say):
     * this call is finished with the group and the database by now. */
    if (pfnFailed)
        for (const LateCopyFailure &f : failed)
            pfnFailed(f.dest_name.c_str(), f.result, f.text.c_str(), pClientData);
    for (const CheckReport &r : checked)
        tell(told, told_data, r);
    if (failed.empty())
        return DBIERR_NONE;
    return fail(failed[0].result, failed[0].dest_name + ": " + failed[0].text);
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiRegisterCopyCheck(hDBIDb hDb, pfDBICopyChecked pfnChecked,
                                          void *pClientData)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiRegisterCopyCheck", &db))
        return r;
    db->copy_checked = pfnChecked;
    db->copy_checked_data = pfnChecked ? pClientData : nullptr;
    if (db->copy_group)
        db->copy_group->check = pfnChecked != nullptr;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiOpenCopyList(hDBIDb hDb, hDBICur *phCur)
try {
    Call call;
    if (phCur)
        *phCur = 0;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiOpenCopyList", &db))
        return r;
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenCopyList: no cursor variable");
    auto list = std::make_unique<ListCursor>();
    list->of_copies = true;
    if (db->copies)
        for (const PlacedCopy &c : db->copies->list)
            for (const CopiedMember &m : c.members) {
                COPYMemberDesc d;
                std::memset(&d, 0, sizeof d);
                /* Names that do not fit are left empty rather than cut,
                 * as in the table list. */
                put_text(d.szDestName, sizeof d.szDestName, c.dest_name);
                put_text(d.szMember, sizeof d.szMember, m.name);
                d.iSizeLow = uint32_t(m.size);
                d.iSizeHigh = uint32_t(m.size >> 32);
                put_text(d.szDigest, sizeof d.szDigest, m.digest);
                list->copies.push_back(d);
            }
    return add_list_cursor(hDb, std::move(list), phCur);
} catch (...) {
    return fail_exception();
}
