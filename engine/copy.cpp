/*
 * engine/copy.cpp - DbiCopyTable: a whole table family to a destination,
 * never a half-written table under the final names (see copy.h).
 */
#include "engine/copy.h"

#include "engine/internal.h"
#include "engine/recovery.h"
#include "paradox/family.h"

#include <cstring>

namespace engine {

namespace {

bool ends_with_ci(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() > n && paradox::iequals(std::string_view(s).substr(s.size() - n), suffix);
}

/* The members of `base` among the names that carry `suffix`, by their
 * names without it. */
std::vector<paradox::FamilyMember> suffixed_members(const std::vector<std::string> &names,
                                                    const std::string &base,
                                                    const char *suffix)
{
    std::vector<std::string> stripped;
    for (const std::string &n : names)
        if (ends_with_ci(n, suffix))
            stripped.push_back(n.substr(0, n.size() - std::strlen(suffix)));
    return paradox::family_members(stripped, base);
}

bool has_db(const std::vector<paradox::FamilyMember> &ms)
{
    for (const auto &m : ms)
        if (m.kind == paradox::MemberKind::db)
            return true;
    return false;
}

/* Non-.DB members first, the .DB last (family_members puts it first). */
std::vector<paradox::FamilyMember> db_last(std::vector<paradox::FamilyMember> ms)
{
    if (!ms.empty() && ms.front().kind == paradox::MemberKind::db) {
        paradox::FamilyMember db = ms.front();
        ms.erase(ms.begin());
        ms.push_back(db);
    }
    return ms;
}


} // namespace

os::Status settle_copy_destination(const std::string &dir, const std::string &base,
                                   std::vector<std::string> *names_out)
{
    std::vector<std::string> names;
    if (os::Status st = os::list_file_names(dir, &names); !st)
        return st;
    bool untouched = true;
    auto done = [&]() -> os::Status {
        if (!names_out)
            return {};
        if (untouched) {
            *names_out = std::move(names);
            return {};
        }
        return os::list_file_names(dir, names_out);
    };
    for (const auto &m : suffixed_members(names, base, copy_temp_suffix)) {
        untouched = false;
        if (os::Status st = os::remove_file(os::join(dir, m.file_name + copy_temp_suffix)); !st)
            return st;
    }
    auto olds = db_last(suffixed_members(names, base, copy_old_suffix));
    if (olds.empty())
        return done();
    untouched = false;
    auto old_path = [&](const paradox::FamilyMember &m) {
        return os::join(dir, m.file_name + copy_old_suffix);
    };
    auto restore = [&](const paradox::FamilyMember &m) {
        return os::rename_replace(old_path(m), os::join(dir, m.file_name));
    };
    /* Every step stops at its first failure, so that what is left is
     * always one of the states below, and this runs again next time. */
    if (!has_db(olds)) {
        /* Stopped in phase A (or while putting B right, after the .DB was
         * back): the final .DB is the older one; the rest goes back. */
        for (const auto &m : olds)
            if (os::Status st = restore(m); !st)
                return st;
    } else if (!has_db(paradox::family_members(names, base))) {
        /* Stopped in phase B: the final names are the new copy's.  They go,
         * then the older .DB comes back first: from then on the state is
         * the one above. */
        for (const auto &m : paradox::family_members(names, base))
            if (os::Status st = os::remove_file(os::join(dir, m.file_name)); !st)
                return st;
        if (os::Status st = restore(olds.back()); !st)
            return st;
        olds.pop_back();
        for (const auto &m : olds)
            if (os::Status st = restore(m); !st)
                return st;
    } else {
        /* Stopped in phase C: the new copy is whole; the older goes, its
         * .DB last. */
        for (const auto &m : olds)
            if (os::Status st = os::remove_file(old_path(m)); !st)
                return st;
    }
    if (os::Status st = os::flush_dir(dir); !st)
        return st;
    return done();
}

namespace {

/* What must not change while a copy reads the source. */
struct Snapshot {
    std::vector<uint8_t> db_header;
    std::vector<uint64_t> sizes;
    std::vector<std::string> names;
    bool operator==(const Snapshot &) const = default;
};

/* The .DB header: its size is at 0x02 (a u16); the first 2 KiB when that
 * value is implausible, since a changing header is all this looks for. */
os::Status read_header(os::File &db, uint64_t size, std::vector<uint8_t> *out)
{
    uint8_t head[4] = {};
    size_t got = 0;
    if (os::Status st = db.read_some(0, head, sizeof head, &got); !st)
        return st;
    uint64_t n = got == 4 ? uint64_t(head[2] | head[3] << 8) : 0;
    if (n < 0x58)
        n = 0x800;
    if (n > size)
        n = size;
    out->assign(size_t(n), 0);
    return db.read_some(0, out->data(), out->size(), &got);
}

/* names: the folder's file names when the caller has just listed them. */
os::Status take_snapshot(const std::string &folder, const std::string &base,
                         std::vector<os::File> &files, Snapshot *out,
                         const std::vector<std::string> *names = nullptr)
{
    out->sizes.clear();
    for (os::File &f : files) {
        uint64_t size = 0;
        if (os::Status st = f.size(&size); !st)
            return st;
        out->sizes.push_back(size);
    }
    if (os::Status st = read_header(files[0], out->sizes[0], &out->db_header); !st)
        return st;
    std::vector<std::string> listed;
    if (!names) {
        if (os::Status st = os::list_file_names(folder, &listed); !st)
            return st;
        names = &listed;
    }
    out->names.clear();
    for (const auto &m : paradox::family_members(*names, base))
        out->names.push_back(m.file_name);
    return {};
}

struct Job {
    std::string src_folder, src_base;
    std::vector<paradox::FamilyMember> members;     /* .DB first */
    std::vector<std::string> src_names;             /* the source folder's, as listed */
    std::string dest_dir, dest_base;

    std::string src_path(size_t i) const { return os::join(src_folder, members[i].file_name); }
    std::string final_name(size_t i) const { return dest_base + "." + members[i].ext; }
    std::string final_path(size_t i) const { return os::join(dest_dir, final_name(i)); }
    std::string temp_path(size_t i) const { return final_path(i) + copy_temp_suffix; }
};

void remove_temps(const Job &job)
{
    for (size_t i = 0; i < job.members.size(); i++)
        os::remove_file(job.temp_path(i));
}

/* One try of step 2.  *changed when the source moved under it. */
os::Status write_temps(const Job &job, bool *changed)
{
    *changed = false;
    std::vector<os::File> src(job.members.size());
    for (size_t i = 0; i < src.size(); i++) {
        os::Status st = src[i].open(job.src_path(i), os::Mode::read, os::Share::share_all);
        if (st.err == os::Err::not_found) {
            *changed = true; /* a member went since the listing */
            return {};
        }
        if (!st)
            return st;
    }
    Snapshot before, after;
    if (os::Status st = take_snapshot(job.src_folder, job.src_base, src, &before,
                                      &job.src_names); !st)
        return st;
    for (size_t i = 0; i < src.size(); i++)
        if (before.names.size() != src.size() || before.names[i] != job.members[i].file_name) {
            *changed = true; /* a member came or went since the listing */
            return {};
        }
    /* Room for the new copy beside the older one, which goes only at the end. */
    uint64_t need = 0, avail = 0;
    for (uint64_t size : before.sizes)
        need += size;
    if (os::free_space(job.dest_dir, &avail) && avail < need)
        return {os::Err::disk_full, 0, job.dest_dir};
    std::vector<os::File> temps(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        if (os::Status st = temps[i].open(job.temp_path(i), os::Mode::create_always,
                                          os::Share::exclusive); !st)
            return st;
        uint64_t copied = 0;
        if (os::Status st = os::copy_data(src[i], 0, temps[i], 0, before.sizes[i], &copied); !st)
            return st;
        if (copied != before.sizes[i]) {
            *changed = true; /* cut short while we read */
            return {};
        }
        temps[i].start_flush();
    }
    /* The disk writes of all members started above; each flush now waits
     * for its own, which is mostly done. */
    for (os::File &t : temps)
        if (os::Status st = t.flush(); !st)
            return st;
    temps.clear();
    /* The end state from fresh opens, not from the handles above: a member
     * that another program replaced by a rename while the first ones were
     * being opened stays the old file under an older handle, so handles
     * alone would pass an old .DB beside a new .PX. */
    std::vector<os::File> now(src.size());
    for (size_t i = 0; i < now.size(); i++) {
        os::Status st = now[i].open(job.src_path(i), os::Mode::read, os::Share::share_all);
        if (st.err == os::Err::not_found) {
            *changed = true;
            return {};
        }
        if (!st)
            return st;
    }
    if (os::Status st = take_snapshot(job.src_folder, job.src_base, now, &after); !st)
        return st;
    *changed = !(before == after);
    return {};
}

/* Step 3.  On a failure in phase A or B, settle_copy_destination undoes it. */
os::Status swap_in(const Job &job, const std::vector<paradox::FamilyMember> &older)
{
    const std::string &dir = job.dest_dir;
    /* A: the older copy aside, its .DB last; an older family without a .DB
     * is no table, and goes. */
    bool older_is_table = has_db(older);
    for (const auto &m : db_last(older)) {
        std::string p = os::join(dir, m.file_name);
        os::Status st = older_is_table ? os::rename_replace(p, p + copy_old_suffix)
                                       : os::remove_file(p);
        if (!st)
            return st;
    }
    if (!older.empty())
        if (os::Status st = os::flush_dir(dir); !st)
            return st;
    /* B: the new members in, the .DB last. */
    for (size_t k = 1; k <= job.members.size(); k++) {
        size_t i = k % job.members.size(); /* 1, 2, ..., n-1, then 0: the .DB */
        if (os::Status st = os::rename_replace(job.temp_path(i), job.final_path(i)); !st)
            return st;
    }
    if (os::Status st = os::flush_dir(dir); !st)
        return st;
    /* C: the older copy goes, its .DB last.  The new copy is whole now; a
     * failure here stops and leaves "*.pdxkeep-old" files (the .DB's among
     * them), which the next copy to this destination removes.  Nothing
     * here needs to be on the disk before the call returns: removals that
     * a crash undoes are redone the same way by the next copy. */
    if (older_is_table)
        for (const auto &m : db_last(older))
            if (!os::remove_file(os::join(dir, m.file_name + copy_old_suffix)))
                return {};
    return {};
}

/* The source family as the folder holds it now: from a listing just made
 * (*listed, taken over), or else from a new one. */
DBIResult list_source(Job *job, std::vector<std::string> *listed = nullptr)
{
    if (listed && !listed->empty()) {
        job->src_names = std::move(*listed);
        listed->clear();
    } else if (os::Status st = os::list_file_names(job->src_folder, &job->src_names); !st) {
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    }
    job->members = paradox::family_members(job->src_names, job->src_base);
    if (job->members.empty() || job->members[0].kind != paradox::MemberKind::db)
        return fail(DBIERR_NOSUCHTABLE, "no table " + job->src_base + " in " + job->src_folder);
    for (size_t i = 1; i < job->members.size(); i++)
        if (paradox::iequals(job->members[i].ext, job->members[i - 1].ext))
            return fail(DBIERR_INVALIDPARAM,
                        "table " + job->src_base + ": " + job->members[i - 1].file_name +
                            " and " + job->members[i].file_name + " differ only in case");
    return DBIERR_NONE;
}

/* The destination's copy lock (copy.h), removed again when it goes. */
struct DestinationLock {
    os::File file;
    std::string path;
    os::Status take(const std::string &p)
    {
        path = p;
        return file.open(p, os::Mode::create_always, os::Share::exclusive);
    }
    ~DestinationLock()
    {
        if (file.is_open()) {
            file.close();
            os::remove_file(path);
        }
    }
};

/* Splits the destination path into its folder and base name. */
bool split_destination(const std::string &dest, std::string *dir, std::string *base)
{
    std::string file = os::file_part(dest);
    *dir = os::dir_part(dest);
    return table_base_name(file.c_str(), base);
}

} // namespace

} // namespace engine

using namespace engine;

extern "C" DBIResult DbiCopyTable(hDBIDb hDb, BOOL16 bOverWrite, const char *pszSrcTableName,
                                  const char *pszSrcDriverType, const char *pszDestName)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    Database *db = find_database(hDb);
    if (!db)
        return fail(DBIERR_INVALIDHANDLE, "DbiCopyTable: not an open database");
    Job job;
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

    /* A folder of many tables costs a listing per look, and recovery has
     * just made one: when it changed nothing, that listing is current. */
    std::vector<std::string> listed;
    if (os::Status st = recover_folder(job.src_folder, &listed); !st)
        return fail_os(st, "put the folder right", DBIERR_DIRNOTFOUND);
    if (DBIResult r = list_source(&job, &listed))
        return r;
    if (!os::is_dir(dest_folder))
        return fail(DBIERR_DIRNOTFOUND, "destination folder " + dest_folder + " does not exist");
    if (paradox::same_name(job.src_base, job.dest_base) &&
        (os::same_file(job.src_folder, job.dest_dir) ||
         os::same_file(job.src_path(0), job.final_path(0))))
        return fail(DBIERR_SAMETABLE, "DbiCopyTable: the destination is the source");

    DestinationLock lock;
    if (os::Status st = lock.take(os::join(job.dest_dir, job.dest_base + copy_lock_suffix)); !st)
        return fail_os(st, "take the copy lock", DBIERR_DIRNOTFOUND);
    std::vector<std::string> dest_names;
    if (os::Status st = settle_copy_destination(job.dest_dir, job.dest_base, &dest_names); !st)
        return fail_os(st, "put right an earlier copy at");
    auto older = paradox::family_members(dest_names, job.dest_base);
    if (!older.empty() && !bOverWrite)
        return fail(DBIERR_TABLEEXISTS, "table " + job.dest_base + " exists in " + job.dest_dir);

    bool changed = true;
    for (int attempt = 0; attempt < copy_tries && changed; attempt++) {
        if (attempt > 0)
            if (DBIResult r = list_source(&job))
                return r;
        os::Status st = write_temps(job, &changed);
        if (!st || changed)
            remove_temps(job);
        if (!st)
            return fail_os(st, "copy", DBIERR_NOSUCHTABLE);
    }
    if (changed)
        return fail(DBIERR_TABLECHANGED, "table " + job.src_base + " kept changing during " +
                                             std::to_string(copy_tries) + " copies");
    if (os::Status st = swap_in(job, older); !st) {
        /* Undo: the older copy back (phases A and B), or, when there was
         * no older table, the new members that made it in, the .DB too: a
         * failure after its rename (the flush of the folder) would leave
         * it without the others. */
        if (!has_db(older))
            for (size_t i = 0; i < job.members.size(); i++)
                os::remove_file(job.final_path(i));
        settle_copy_destination(job.dest_dir, job.dest_base);
        return fail_os(st, "put the copy in place");
    }
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
