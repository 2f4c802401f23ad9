/*
 * engine/restore.cpp - DbiRestoreTable: a table put back from a backup
 * folder as one family replacement, its files as they were kept first;
 * DbiSetAsideJournal; the kept folders (the order and why: restore.h).
 */
#include "engine/restore.h"

#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/names.h"
#include "engine/table_open.h"
#include "engine/replace.h"
#include "os/clock.h"
#include "paradox/digest.h"
#include "paradox/family.h"
#include "paradox/pack.h"
#include "paradox/table.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

namespace engine {

namespace {

using paradox::FamilyMember;
using paradox::MemberKind;

std::string where(const std::string &dir) { return dir.empty() ? std::string(".") : dir; }

/* Room left over beyond the kept copy and the temporaries: the journal
 * and the folder's own bookkeeping (as a pack leaves). */
constexpr uint64_t free_space_margin = journal_max_size + (uint64_t(1) << 20);

/* The piece a copy and its read-back move at a time. */
constexpr size_t piece = size_t(1) << 20;

/* A member of a family, held open for the whole restore. */
struct Held {
    FamilyMember member;
    std::string path;
    std::shared_ptr<os::File> file = std::make_shared<os::File>();
    uint64_t size = 0;
    const RecordedMember *recorded = nullptr;   /* a backup's member: its record */
};

/* The extension's member kinds that the verifier reads. */
bool table_reads(MemberKind k)
{
    return k == MemberKind::db || k == MemberKind::px || k == MemberKind::mb ||
           k == MemberKind::x || k == MemberKind::xg || k == MemberKind::y || k == MemberKind::yg;
}

std::string base_of(const std::string &file_name)
{
    return file_name.substr(0, file_name.rfind('.'));
}

/* Two members of one family whose extensions differ only in case (T.PX
 * and T.px, where case counts): which of them is the table's is unknown. */
std::string twin_members(const std::vector<FamilyMember> &members)
{
    for (size_t i = 0; i < members.size(); i++)
        for (size_t k = i + 1; k < members.size(); k++)
            if (os::iequals_ascii(members[i].ext, members[k].ext))
                return members[i].file_name + " and " + members[k].file_name;
    return "";
}

class Restore {
public:
    Restore(const std::string &dir, const std::string &table, const std::string &backup_dir,
            bool dry_run, const std::vector<RecordedMember> *recorded)
        : dir_(dir), table_(table), backup_dir_(backup_dir), dry_run_(dry_run),
          recorded_(recorded) {}
    RestoreReport run();

private:
    RestoreReport &fail(DBIResult r, std::string text)
    {
        rep_.result = r;
        rep_.text = std::move(text);
        return rep_;
    }
    RestoreReport &fail_io(const os::Status &st, const char *what, DBIResult missing = DBIERR_IO)
    {
        return fail(engine::result_of(st, missing), os::describe(st, what));
    }
    bool failed() const { return rep_.result != DBIERR_NONE; }
    /* Opens every member of a family of folder dir without sharing and
     * without following a link, into *out; false (the report set) when
     * one cannot be.  whose: what to do about a link, for its text. */
    bool hold_family(const std::string &dir, const std::vector<FamilyMember> &members,
                     os::Mode mode, const char *whose, std::vector<Held> *out);

    void take_backup();
    void match_recorded();
    void check_backup();
    void take_table();
    void look_at_table(std::vector<std::string> *names);
    void plan();
    void keep_table();
    void write_new();
    void swap();

    std::string dir_, table_, backup_dir_;
    bool dry_run_;
    const std::vector<RecordedMember> *recorded_;
    RestoreReport rep_;
    std::string base_;                  /* the table's base as D spells it */
    std::vector<Held> backup_;          /* K's family, .DB first */
    std::vector<Held> current_;         /* D's family, .DB first (none: a table not there) */
    std::vector<os::File> lock_files_;
    Replacement replacement_;
    struct Put {
        size_t from;                    /* in backup_ */
        std::string name;               /* in D */
        bool replaces = false;
    };
    std::vector<Put> puts_;
    std::vector<size_t> removes_;       /* in current_ */
    std::vector<RestoreItem> notes_;    /* the checks' warnings */
};

bool Restore::hold_family(const std::string &dir, const std::vector<FamilyMember> &members,
                          os::Mode mode, const char *whose, std::vector<Held> *out)
{
    for (const FamilyMember &m : members) {
        Held h;
        h.member = m;
        h.path = os::join(dir, m.file_name);
        os::Status st;
        if (dry_run_) {
            /* A look, and an open shared with everybody for the checks (for
             * writing too, as the restore's: a read-only member is found). */
            if (st = holder_of(h.path); st)
                st = h.file->open(h.path, mode, os::Share::share_all, os::Follow::no_links);
        } else {
            st = h.file->open(h.path, mode, os::Share::exclusive, os::Follow::no_links);
        }
        if (st.err == os::Err::busy) {
            fail(DBIERR_LOCKED, h.path + ": in use by another program");
            return false;
        }
        if (st.err == os::Err::link) {
            fail(DBIERR_NOTSUPPORTED, h.path + " is a symbolic link (to " +
                                          os::link_target(h.path) + "); " + whose);
            return false;
        }
        if (st)
            st = h.file->size(&h.size);
        if (!st) {
            fail_io(st, "open", DBIERR_NOSUCHTABLE);
            return false;
        }
        out->push_back(std::move(h));
    }
    return true;
}

/* Step 1: K's family, held. */
void Restore::take_backup()
{
    if (!os::is_dir(where(backup_dir_))) {
        fail(DBIERR_DIRNOTFOUND, "backup folder " + backup_dir_ + " does not exist");
        return;
    }
    if (os::same_file(where(backup_dir_), where(dir_))) {
        fail(DBIERR_SAMETABLE, "the backup folder " + backup_dir_ +
                                   " is the database's own folder");
        return;
    }
    std::vector<std::string> names;
    if (os::Status st = os::list_family_names(where(backup_dir_), table_, &names); !st) {
        fail_io(st, "list", DBIERR_DIRNOTFOUND);
        return;
    }
    std::vector<FamilyMember> members = paradox::family_members(names, table_);
    if (members.empty() || members[0].kind != MemberKind::db) {
        fail(DBIERR_NOSUCHTABLE, "no table " + table_ + " in " + backup_dir_);
        return;
    }
    if (std::string t = twin_members(members); !t.empty()) {
        fail(DBIERR_INVALIDPARAM, "table " + table_ + " in " + backup_dir_ + ": " + t +
                                      " differ only in case");
        return;
    }
    /* A copy into the backup that is under way or stopped half way: its
     * files of the table are then old and new mixed. */
    FamilyLook look;
    const std::string kbase = base_of(members[0].file_name);
    if (os::Status st = look_at_family(backup_dir_, kbase, &look); !st) {
        fail_io(st, "list", DBIERR_DIRNOTFOUND);
        return;
    }
    if (look.owner_at_work) {
        fail(DBIERR_LOCKED, "table " + kbase + " in " + backup_dir_ +
                                ": a copy into the backup is replacing its files now");
        return;
    }
    if (!look.journal.empty() || !look.not_files.empty()) {
        fail(DBIERR_CORRUPT,
             "table " + kbase + " in " + backup_dir_ + ": a copy into the backup stopped while "
             "it was replacing its files (" +
                 os::join(backup_dir_, look.journal.empty() ? look.not_files[0] : look.journal) +
                 " is there), so they are old and new mixed; it is not restored");
        return;
    }
    hold_family(backup_dir_, members, os::Mode::read,
                "restore from the folder that holds the backup's files", &backup_);
}

/* Step 1: K's family held against the backup's record of it: the same
 * files, matched by name as the platform compares names (an exact
 * spelling first), each of its recorded size.  Every difference is
 * named. */
void Restore::match_recorded()
{
    if (!recorded_)
        return;
    std::vector<std::string> found, recorded;
    for (const Held &h : backup_)
        found.push_back(h.member.file_name);
    for (const RecordedMember &r : *recorded_)
        recorded.push_back(r.name);
    const std::vector<size_t> at = paradox::pair_names(found, recorded);
    for (size_t i = 0; i < backup_.size(); i++)
        if (at[i] != std::string::npos)
            backup_[i].recorded = &(*recorded_)[at[i]];
    std::string faults;
    auto fault = [&faults](const std::string &text) {
        faults += (faults.empty() ? "" : "; ") + text;
    };
    for (const Held &h : backup_) {
        if (!h.recorded)
            fault(h.member.file_name + ": not recorded");
        else if (h.size != h.recorded->size)
            fault(h.member.file_name + ": " + std::to_string(h.size) + " bytes, recorded " +
                  std::to_string(h.recorded->size));
    }
    for (size_t k = 0; k < recorded.size(); k++)
        if (std::find(at.begin(), at.end(), k) == at.end())
            fault(recorded[k] + ": missing");
    if (!faults.empty())
        fail(DBIERR_CORRUPT, "the backup's files of " + table_ + " in " + backup_dir_ +
                                 " are not those recorded of it (" + faults +
                                 "), so it is not restored");
}

/* Step 1: K's family checked through the handles held, as `pdxtool
 * verify` checks a table. */
void Restore::check_backup()
{
    auto read_failure = std::make_shared<os::Status>();
    std::vector<paradox::FileSource> sources;
    for (const Held &h : backup_)
        sources.push_back({h.path, table_reads(h.member.kind)
                                       ? paradox::reader_over(h.file, read_failure)
                                       : paradox::Reader{}});
    paradox::Table t;
    paradox::VerifyResult vr;
    paradox::MaybeError e = t.open_sources(std::move(sources));
    if (!e)
        e = t.verify(&vr);
    if (e) {
        if (!read_failure->ok())
            fail_io(*read_failure, "read");
        else
            fail(DBIERR_CORRUPT, "the backup's table is damaged, so it is not restored: " +
                                     e->message());
        return;
    }
    for (const std::string &w : vr.warnings)
        notes_.push_back({dbiRESTOREWARNING, w, 0});
    if (vr.encrypted)
        notes_.push_back({dbiRESTOREHEADERSONLY, "", 0});
}

/* A dry run's look at D's family without the lock: a replacement at work
 * is busy, one left half way is put right first by the real restore, so
 * the family is taken as it will be then. */
void Restore::look_at_table(std::vector<std::string> *names)
{
    FamilyLook look;
    if (os::Status st = look_at_family(dir_, base_, &look); !st) {
        fail_io(st, "list", DBIERR_DIRNOTFOUND);
        return;
    }
    if (look.owner_at_work) {
        fail(DBIERR_LOCKED, "table " + base_ + ": another pack or copy of it is under way (" +
                                family_lock_words(dir_, base_) + ")");
        return;
    }
    if (!look.not_files.empty()) {
        fail(DBIERR_NOTSUPPORTED, os::join(dir_, look.not_files[0]) +
                                      ": not a file, but named like one that pdxkeep keeps "
                                      "beside table " + base_);
        return;
    }
    if (look.journal.empty())
        return;
    std::vector<JournalStep> steps;
    if (std::string why = journal_problem(dir_, base_, look.journal, *names, &steps);
        !why.empty()) {
        fail(DBIERR_CORRUPT, "table " + base_ + ": its journal " + os::join(dir_, look.journal) +
                                 " " + why);
        return;
    }
    for (const JournalStep &s : steps) {
        auto it = std::find(names->begin(), names->end(), s.name);
        if (s.op == JournalStep::remove_old && it != names->end())
            names->erase(it);
        else if (s.op == JournalStep::rename_new && it == names->end())
            names->push_back(s.name);
    }
}

/* Step 2: D's family, held. */
void Restore::take_table()
{
    /* The journal and the temporaries are named by the .DB as D spells
     * it; a table that is not there takes the backup's spelling. */
    std::vector<std::string> names;
    if (os::Status st = os::list_family_names(where(dir_), table_, &names); !st) {
        fail_io(st, "list", DBIERR_DIRNOTFOUND);
        return;
    }
    std::vector<FamilyMember> members = paradox::family_members(names, table_);
    base_ = !members.empty() && members[0].kind == MemberKind::db
                ? base_of(members[0].file_name)
                : base_of(backup_[0].member.file_name);
    if (dry_run_) {
        look_at_table(&names);
    } else {
        FamilyRecovery r = replacement_.begin(dir_, base_, &names);
        if (!r.ok())
            fail(r.result, r.text);
    }
    if (failed())
        return;
    members = paradox::family_members(names, base_);
    if (std::string t = twin_members(members); !t.empty()) {
        fail(DBIERR_INVALIDPARAM, "table " + base_ + ": " + t + " differ only in case");
        return;
    }
    std::vector<std::string> all;
    if (os::Status st = os::list_file_names(where(dir_), &all); !st) {
        fail_io(st, "list", DBIERR_DIRNOTFOUND);
        return;
    }
    const std::string lock = lock_held_elsewhere(dir_, all, base_, dry_run_, &lock_files_);
    if (!lock.empty()) {
        fail(DBIERR_LOCKED, os::join(dir_, lock) + ": held by another program");
        return;
    }
    /* For writing too: a read-only member is found now, not at the swap. */
    hold_family(dir_, members, os::Mode::read_write,
                "restore the table in the folder that holds its files", &current_);
}

/* Which member of K goes where, what of D goes; the room for it all. */
void Restore::plan()
{
    std::vector<bool> kept_by_name(current_.size(), false);
    for (size_t i = 0; i < backup_.size(); i++) {
        Put p;
        p.from = i;
        p.name = base_ + "." + backup_[i].member.ext;
        for (size_t c = 0; c < current_.size(); c++)
            if (os::iequals_ascii(current_[c].member.ext, backup_[i].member.ext)) {
                /* The table's spelling, so that the rename replaces it on
                 * every file system. */
                p.name = current_[c].member.file_name;
                p.replaces = true;
                kept_by_name[c] = true;
            }
        puts_.push_back(p);
    }
    for (size_t c = 0; c < current_.size(); c++)
        if (!kept_by_name[c])
            removes_.push_back(c);

    uint64_t need = free_space_margin, avail = 0;
    for (const Held &h : backup_)
        need += h.size;
    for (const Held &h : current_)
        need += h.size;
    if (os::Status st = os::free_space(where(dir_), &avail); !st) {
        fail_io(st, "free space of");
        return;
    }
    if (avail < need)
        fail(DBIERR_DISKFULL, "not enough free space in " + where(dir_) + " to restore " + base_ +
                                  " and keep its files: " + std::to_string(need) +
                                  " bytes needed, " + std::to_string(avail) + " free");
}

/* Step 4. */
void Restore::keep_table()
{
    if (current_.empty())
        return;
    if (dry_run_) {
        if (os::Status st = kept_folder(dir_, kept_before_restore, base_, false, &rep_.kept); !st)
            fail_io(st, "make the kept folder");
        return;
    }
    std::vector<KeptFile> files;
    for (Held &h : current_)
        files.push_back({h.member.file_name, h.path, h.file.get(), h.size});
    bool differs = false;
    if (os::Status st = keep_files(dir_, kept_before_restore, base_, files, &rep_.kept, &differs);
        !st) {
        if (differs)
            fail(DBIERR_IO, st.path + ": the kept copy did not read back as written; the "
                                      "table is not restored");
        else
            fail_io(st, "keep a copy in");
    }
}

/* Step 5. */
void Restore::write_new()
{
    if (dry_run_)
        return;
    for (const Put &p : puts_) {
        Held &from = backup_[p.from];
        /* A new member takes the attributes of the member it replaces,
         * or of the table's .DB, or else the backup's. */
        std::string like = from.path;
        if (p.replaces)
            like = os::join(dir_, p.name);
        else if (!current_.empty())
            like = current_[0].path;
        os::File *temp = nullptr;
        bool differs = false;
        paradox::StreamDigest digest;
        os::Status st = replacement_.add(p.name, like, &temp);
        if (st)
            st = copy_checked(*from.file, from.size, *temp, &differs, &digest);
        if (!st) {
            if (differs)
                fail(DBIERR_IO, temp->path() + ": did not read back as written; the table is not "
                                               "restored");
            else
                fail_io(st, "write");
            replacement_.discard_new(); /* temp with them */
            return;
        }
        /* The bytes that go in place, against the backup's record. */
        if (from.recorded && digest.text() != from.recorded->digest) {
            fail(DBIERR_CORRUPT, from.path + ": its bytes are not those recorded (digest " +
                                     digest.text() + ", recorded " + from.recorded->digest +
                                     "): the backup changed after it was made, so the table is "
                                     "not restored");
            replacement_.discard_new();
            return;
        }
    }
    for (size_t c : removes_)
        replacement_.remove_old(current_[c].member.file_name);
}

/* Step 6. */
void Restore::swap()
{
    if (dry_run_)
        return;
    /* Windows renames over, and removes, no file that is open without
     * delete sharing, this process's own handles included: each old
     * member is closed just before its own step, the .DB last, so that
     * another program that opens the table (the .DB first) is kept out
     * until the whole family is the restored one. */
    Replacement::Outcome o = replacement_.commit([this](const std::string &member) {
        for (Held &h : current_)
            if (h.member.file_name == member)
                h.file->close();
    });
    if (!o.st) {
        fail_io(o.st, "put the restored files in place in");
        rep_.text += Replacement::left_text(o, "restore", "when the table is next opened");
        rep_.left_to_recovery = o.left_to_recovery;
        rep_.in_place = o.in_place;
    }
}

RestoreReport Restore::run()
{
    take_backup();
    if (!failed())
        match_recorded();
    if (!failed())
        check_backup();
    if (!failed())
        take_table();
    if (!failed())
        plan();
    if (!failed())
        keep_table();
    if (!failed())
        write_new();
    if (!failed())
        swap();
    for (Held &h : current_)
        h.file->close();
    lock_files_.clear();
    if (failed())
        return rep_;
    if (!rep_.kept.empty())
        rep_.items.push_back({dbiRESTOREKEPT, rep_.kept, 0});
    for (const Put &p : puts_)
        rep_.items.push_back({p.replaces ? dbiRESTOREREPLACE : dbiRESTORENEW, p.name,
                              backup_[p.from].size});
    for (size_t c : removes_)
        rep_.items.push_back({dbiRESTOREREMOVE, current_[c].member.file_name, current_[c].size});
    rep_.items.insert(rep_.items.end(), notes_.begin(), notes_.end());
    return rep_;
}

} // namespace

/* Copies the first `size` bytes of from into to (from offset 0) through
 * the file layer's reads and writes, then reads to back and compares
 * every byte with from again.  A difference is Err::io on to's path with
 * *differs set: a write that the disk or its driver lost or changed
 * (from is held without sharing, so it did not change meanwhile). */
os::Status copy_checked(os::File &from, uint64_t size, os::File &to, bool *differs,
                        paradox::StreamDigest *digest)
{
    *differs = false;
    std::vector<char> a(piece), b(piece);
    for (uint64_t at = 0; at < size;) {
        size_t n = size_t(std::min<uint64_t>(piece, size - at));
        if (os::Status st = from.read_at(at, a.data(), n); !st)
            return st;
        if (digest)
            digest->update(a.data(), n);
        if (os::Status st = to.write_at(at, a.data(), n); !st)
            return st;
        at += n;
    }
    uint64_t written = 0;
    if (os::Status st = to.size(&written); !st)
        return st;
    bool same = written == size;
    for (uint64_t at = 0; same && at < size;) {
        size_t n = size_t(std::min<uint64_t>(piece, size - at));
        if (os::Status st = from.read_at(at, a.data(), n); !st)
            return st;
        if (os::Status st = to.read_at(at, b.data(), n); !st)
            return st;
        same = std::memcmp(a.data(), b.data(), n) == 0;
        at += n;
    }
    if (!same) {
        *differs = true;
        return {os::Err::io, 0, to.path()};
    }
    return {};
}

/* A dry run's look for another program that holds path open, where the
 * restore opens it without sharing: busy when one does, found without an
 * open that shuts anybody out even for a moment (an exclusive open would:
 * a program of the older engine that opened a lock file just then would
 * fail for nothing, table_open.h).  Windows: an open shared with everybody
 * meets the share mode of a holder that shares nothing, and one with the
 * delete access of a rename meets every holder that does not share
 * deletion, as programs that share reading and writing do; POSIX: a test
 * of its flock.  A file that the delete access is refused for as
 * read-only is no holder's. */
os::Status holder_of(const std::string &path)
{
    /* A link or a non-file is the open's to refuse, as the restore's. */
    if (os::kind_of(path) != os::Kind::file)
        return {};
    if (os::LockFile::held_by_another(path))
        return {os::Err::busy, 0, path};
    os::Status st = os::check_replaceable(path);
    return st.err == os::Err::busy ? st : os::Status{};
}

std::string lock_held_elsewhere(const std::string &dir, const std::vector<std::string> &names,
                                const std::string &base, bool dry_run,
                                std::vector<os::File> *held)
{
    std::string lock;
    if (dry_run) {
        for (const std::string &n : names)
            if (is_lock_file_of(n, base) && !holder_of(os::join(dir, n)))
                lock = n;
    } else {
        lock_file_held(dir, names, base, &lock, held);
    }
    return lock;
}

std::string kept_stamp()
{
    std::tm t = os::local_time(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &t);
    return buf;
}

os::Status kept_folder(const std::string &dir, const std::string &what, const std::string &base,
                       bool make, std::string *path, size_t max_path)
{
    const std::string root = os::join(dir, kept_root_name);
    const std::string stamp = kept_stamp();
    if (os::join(root, stamp + " " + what + " " + base).size() > max_path)
        return {os::Err::path_too_long, 0, os::join(root, stamp + " " + what + " " + base)};
    switch (os::kind_of(root)) {
    case os::Kind::dir:
        break;
    case os::Kind::missing:
        if (!make)
            break;
        if (os::Status st = os::make_dir(root); !st && st.err != os::Err::exists)
            return st;
        if (os::kind_of(root) != os::Kind::dir)
            return {os::Err::not_file, 0, root};
        if (os::Status st = os::flush_dir(where(dir)); !st)
            return st;
        break;
    case os::Kind::link:
        return {os::Err::link, 0, root};
    default:
        return {os::Err::not_file, 0, root};
    }
    /* A bound that only a folder of kept folders made in one second by
     * somebody else could reach. */
    for (int n = 1; n <= 1000; n++) {
        std::string name = stamp + (n > 1 ? "-" + std::to_string(n) : "") + " " + what + " " + base;
        std::string p = os::join(root, name);
        if (!is_plain_file_name(name) || p.size() > max_path)
            return {os::Err::path_too_long, 0, p};
        if (!make) {
            if (os::kind_of(p) != os::Kind::missing)
                continue;
            *path = p;
            return {};
        }
        os::Status st = os::make_dir(p);
        if (st.err == os::Err::exists)
            continue;
        if (!st)
            return st;
        *path = p; /* made: named to the caller whatever follows */
        return os::flush_dir(root);
    }
    return {os::Err::exists, 0, os::join(root, stamp)};
}

os::Status keep_files(const std::string &dir, const std::string &what, const std::string &base,
                      const std::vector<KeptFile> &files, std::string *kept, bool *differs)
{
    return keep_links(dir, what, base, files, std::vector<bool>(files.size(), false), kept,
                      differs);
}

os::Status keep_links(const std::string &dir, const std::string &what, const std::string &base,
                      const std::vector<KeptFile> &files, const std::vector<bool> &linked,
                      std::string *kept, bool *differs)
{
    *differs = false;
    if (os::Status st = kept_folder(dir, what, base, true, kept); !st)
        return st;
    /* The links first: a file system without them is found before any
     * byte is copied, and left with nothing of ours. */
    std::vector<KeptFile> made;
    for (size_t i = 0; i < files.size(); i++) {
        if (!linked[i])
            continue;
        os::Status st = os::hard_link(files[i].path, os::join(*kept, files[i].name));
        if (!st) {
            if (os::Status un = remove_kept_links(*kept, made); un)
                kept->clear();
            return st;
        }
        made.push_back(files[i]);
    }
    std::vector<os::File> copies(files.size());
    std::vector<os::File *> to_flush;
    for (size_t i = 0; i < files.size(); i++) {
        if (linked[i])
            continue;
        const KeptFile &f = files[i];
        os::File &k = copies[i];
        os::Status st = k.open(os::join(*kept, f.name), os::Mode::create_new, os::Share::exclusive,
                               os::Follow::no_links);
        if (st)
            st = k.keep_attributes_of(f.path);
        if (st)
            st = copy_checked(*f.file, f.size, k, differs);
        if (!st)
            return st;
        to_flush.push_back(&k);
    }
    os::Status st = os::flush_together(to_flush);
    for (os::File &k : copies)
        k.close();
    if (st)
        st = os::flush_dir(*kept);
    return st;
}

os::Status remove_kept_links(const std::string &kept, const std::vector<KeptFile> &files)
{
    for (const KeptFile &f : files)
        if (os::Status st = os::remove_file(os::join(kept, f.name)); !st)
            return st;
    if (os::Status st = os::remove_dir(kept); !st)
        return st;
    return os::flush_dir(os::dir_part(kept));
}

RestoreReport restore_table(const std::string &dir, const std::string &table,
                            const std::string &backup_dir, bool dry_run,
                            const std::vector<RecordedMember> *recorded)
{
    Restore r(dir, table, backup_dir, dry_run, recorded);
    return r.run();
}

SetAside set_aside_journal(const std::string &dir, const std::string &base, size_t max_path)
{
    SetAside out;
    auto fail_with = [&](DBIResult r, std::string text) {
        out.result = r;
        out.text = std::move(text);
        return out;
    };
    FamilyLook look;
    if (os::Status st = look_at_family(dir, base, &look); !st)
        return fail_with(result_of(st, DBIERR_DIRNOTFOUND), os::describe(st, "list"));
    if (look.journal.empty())
        return out;
    os::FamilyLock lock;
    if (os::Status st = take_family_lock(&lock, dir, base); !st) {
        if (st.err == os::Err::busy)
            return fail_with(DBIERR_LOCKED, "table " + base + ": another pack or copy of it is "
                                            "under way (" + family_lock_words(dir, base) + ")");
        return fail_with(result_of(st, DBIERR_IO), os::describe(st, "take the lock"));
    }
    /* Looked at again under the lock: whatever its owner did is done. */
    std::vector<std::string> names;
    if (os::Status st = os::list_family_names(where(dir), base, &names); !st)
        return fail_with(result_of(st, DBIERR_DIRNOTFOUND), os::describe(st, "list"));
    if (os::Status st = look_at_family(dir, base, &look); !st)
        return fail_with(result_of(st, DBIERR_DIRNOTFOUND), os::describe(st, "list"));
    if (look.journal.empty())
        return out;
    /* A group journal takes the temporaries of every family it names
     * (replace.h), each of whose locks is taken too. */
    std::vector<std::string> all_names;
    if (os::Status st = os::list_names(where(dir), &all_names); !st)
        return fail_with(result_of(st, DBIERR_DIRNOTFOUND), os::describe(st, "list"));
    std::vector<std::string> families = families_of_journal(dir, look.journal, all_names);
    std::vector<std::unique_ptr<os::FamilyLock>> others;
    for (const std::string &f : families) {
        if (os::fold_name(f) == os::fold_name(base))
            continue;
        others.push_back(std::make_unique<os::FamilyLock>());
        if (os::Status st = take_family_lock(others.back().get(), dir, f); !st) {
            if (st.err == os::Err::busy)
                return fail_with(DBIERR_LOCKED, "table " + f + ", whose files the journal " +
                                                    os::join(dir, look.journal) + " names: "
                                                    "another pack or copy of it is under way (" +
                                                    family_lock_words(dir, f) + ")");
            return fail_with(result_of(st, DBIERR_IO), os::describe(st, "take the lock"));
        }
    }
    /* The temporaries first and the journal last (dbi.h). */
    std::vector<std::string> files = look.temporaries;
    auto add = [&files](const std::string &n) {
        if (std::find(files.begin(), files.end(), n) == files.end())
            files.push_back(n);
    };
    if (families.size() > 1)
        for (const std::string &f : families)
            for (const std::string &t : temporaries_of(all_names, f))
                add(t);
    if (!look.journal_tmp.empty())
        add(look.journal_tmp);
    if (const std::string t = families[0] + journal_tmp_suffix;
        std::find(all_names.begin(), all_names.end(), t) != all_names.end())
        add(t);
    files.push_back(look.journal);
    for (const std::string &f : files)
        if (os::kind_of(os::join(dir, f)) != os::Kind::file)
            return fail_with(DBIERR_NOTSUPPORTED,
                             os::join(dir, f) + ": not a plain file, but named like one that "
                             "pdxkeep keeps beside table " + base + "; nothing is moved");
    std::vector<JournalStep> steps;
    if (journal_problem(dir, base, look.journal, names, &steps).empty())
        return fail_with(DBIERR_NOTSUPPORTED,
                         "table " + base + ": its journal " + os::join(dir, look.journal) +
                             " is whole, and recovery finishes what it records; nothing is "
                             "moved");
    /* Named by the table as the journal spells it. */
    const std::string spelled = look.journal.substr(0, look.journal.size() -
                                                           std::strlen(journal_suffix));
    if (os::Status st = kept_folder(dir, kept_set_aside, spelled, true, &out.kept, max_path);
        !st) {
        return fail_with(result_of(st, DBIERR_IO), os::describe(st, "make the kept folder"));
    }
    for (size_t i = 0; i < files.size(); i++) {
        /* The temporaries' moves durable before the journal's: a journal
         * that a crash kept in place blocks the table as before. */
        if (i + 1 == files.size())
            if (os::Status st = os::flush_dir(out.kept); !st)
                return fail_with(result_of(st, DBIERR_IO), os::describe(st, "flush"));
        if (os::Status st = os::rename_replace(os::join(dir, files[i]),
                                               os::join(out.kept, files[i]));
            !st)
            return fail_with(result_of(st, DBIERR_IO), os::describe(st, "move into the kept folder"));
        out.moved.push_back(files[i]);
    }
    if (os::Status st = os::flush_dir(out.kept); !st)
        return fail_with(result_of(st, DBIERR_IO), os::describe(st, "flush"));
    if (os::Status st = os::flush_dir(where(dir)); !st)
        return fail_with(result_of(st, DBIERR_IO), os::describe(st, "flush"));
    return out;
}

} // namespace engine

/* ---- the calls ----------------------------------------------------------- */

using namespace engine;

extern "C" DBIResult DbiRestoreTable(hDBIDb hDb, const char *pszTableName,
                                     const char *pszBackupFolder, uint32_t iMembers,
                                     const RESTOREMemberDesc *pMembers, BOOL16 bDryRun,
                                     pfDBIRestoreItem pfnItem, void *pClientData)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiRestoreTable", &db))
        return r;
    std::string base;
    if (!table_base_name(pszTableName, &base))
        return fail(DBIERR_INVALIDPARAM, "DbiRestoreTable: bad table name");
    if (!pszBackupFolder || !*pszBackupFolder)
        return fail(DBIERR_INVALIDPARAM, "DbiRestoreTable: no backup folder");
    std::vector<RecordedMember> recorded;
    if (pMembers) {
        if (iMembers > 10000)   /* far beyond any family: a caller's mistake */
            return fail(DBIERR_INVALIDPARAM, "DbiRestoreTable: too many recorded members");
        for (uint32_t i = 0; i < iMembers; i++) {
            const RESTOREMemberDesc &m = pMembers[i];
            recorded.push_back({std::string(m.szMember, strnlen(m.szMember, sizeof m.szMember)),
                                uint64_t(m.iSizeHigh) << 32 | m.iSizeLow,
                                std::string(m.szDigest, strnlen(m.szDigest, sizeof m.szDigest))});
        }
    }
    RestoreReport rep = restore_table(db->folder, base, pszBackupFolder, bDryRun != 0,
                                      pMembers ? &recorded : nullptr);
    if (rep.result != DBIERR_NONE) {
        /* A kept folder made stays, and the caller hears of it. */
        if (pfnItem && !rep.kept.empty() && !bDryRun) {
            RESTOREItemDesc d{dbiRESTOREKEPT, rep.kept.c_str(), 0, 0};
            pfnItem(&d, pClientData);
        }
        return fail(rep.result, rep.text);
    }
    if (pfnItem)
        for (const RestoreItem &i : rep.items) {
            RESTOREItemDesc d{i.item, i.name.c_str(), uint32_t(i.size), uint32_t(i.size >> 32)};
            pfnItem(&d, pClientData);
        }
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiSetAsideJournal(const char *pszTablePath, char *pszKeptFolder,
                                        uint32_t iKeptSize, BOOL16 *pbDone)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (pbDone)
        *pbDone = DBI_FALSE16;
    if (!pszKeptFolder || iKeptSize < 1)
        return fail(DBIERR_INVALIDPARAM, "DbiSetAsideJournal: no buffer for the kept folder");
    *pszKeptFolder = '\0';
    if (!pszTablePath || !*pszTablePath)
        return fail(DBIERR_INVALIDPARAM, "DbiSetAsideJournal: no table path");
    std::string dir = os::dir_part(pszTablePath), base;
    if (!table_base_name(os::file_part(pszTablePath).c_str(), &base))
        return fail(DBIERR_INVALIDPARAM, "DbiSetAsideJournal: not a table's .DB");
    /* The kept folder's name must fit before anything is moved. */
    SetAside s = set_aside_journal(dir, base, iKeptSize - 1);
    if (!s.kept.empty() && s.kept.size() < iKeptSize)
        std::memcpy(pszKeptFolder, s.kept.c_str(), s.kept.size() + 1);
    if (pbDone && !s.moved.empty())
        *pbDone = DBI_TRUE16;
    if (s.result != DBIERR_NONE)
        return fail(s.result, s.text);
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
