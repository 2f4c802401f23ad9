/*
 * engine/replace.cpp - one crash-safe replacement of a table family, and
 * its recovery (the order of the steps, the names and the lock:
 * replace.h; the journal's bytes: journal.h).
 */
#include "engine/replace.h"

#include "engine/errors.h"
#include "engine/names.h"
#include "engine/table_open.h"
#include "os/progress.h"
#include "paradox/family.h"
#include "paradox/format.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace engine {

namespace {

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string strip(const std::string &s, const char *suffix)
{
    return s.substr(0, s.size() - std::strlen(suffix));
}

std::string where(const std::string &dir) { return dir.empty() ? std::string(".") : dir; }

/* ---- which files are whose -------------------------------------------- */

/* Whether the folder holds .DB files of two tables whose names differ
 * only in case (a.db, A.DB): then only exact spellings are one table's
 * (paradox/family.h). */
bool has_case_twins(const std::vector<std::string> &names, const std::string &base)
{
    size_t dbs = 0;
    for (const std::string &n : names)
        dbs += n.size() == base.size() + 3 && os::iequals_ascii(n.substr(base.size()), ".DB") &&
               os::same_name(n.substr(0, base.size()), base);
    return dbs > 1;
}

bool base_matches(std::string_view b, const std::string &base, bool exact)
{
    return exact ? b == base : os::same_name(b, base);
}

/* A member name of table `base`: "<base>.<ext>", ext a member kind. */
bool is_member_of(const std::string &name, const std::string &base, bool exact)
{
    if (!is_plain_file_name(name) || name.size() <= base.size() + 1 || name[base.size()] != '.')
        return false;
    if (!base_matches(std::string_view(name).substr(0, base.size()), base, exact))
        return false;
    std::string ext = name.substr(base.size() + 1);
    return ext.find('.') == std::string::npos && paradox::member_kind(ext).has_value();
}

/* Our files of table `base` among names. */
struct OwnFiles {
    std::string journal, journal_tmp;
    std::vector<std::string> temps;
    bool exact = false;
    bool empty() const { return journal.empty() && journal_tmp.empty() && temps.empty(); }
    std::vector<std::string> all() const
    {
        std::vector<std::string> v = temps;
        if (!journal.empty())
            v.push_back(journal);
        if (!journal_tmp.empty())
            v.push_back(journal_tmp);
        return v;
    }
};

OwnFiles own_files(const std::vector<std::string> &names, const std::string &base)
{
    OwnFiles o;
    o.exact = has_case_twins(names, base);
    for (const std::string &n : names) {
        if (ends_with(n, journal_suffix)) {
            if (base_matches(strip(n, journal_suffix), base, o.exact))
                o.journal = n;
        } else if (ends_with(n, journal_tmp_suffix)) {
            if (base_matches(strip(n, journal_tmp_suffix), base, o.exact))
                o.journal_tmp = n;
        } else if (ends_with(n, temp_suffix)) {
            if (is_member_of(strip(n, temp_suffix), base, o.exact))
                o.temps.push_back(n);
        }
    }
    return o;
}

/* The one mapping from a step that failed to what the caller hears. */
FamilyRecovery failed(const os::Status &st, const std::string &base, const char *what)
{
    FamilyRecovery r;
    r.state = FamilyRecovery::State::blocked;
    r.result = result_of(st, DBIERR_IO);
    r.text = "table " + base + ": " + os::describe(st, what);
    return r;
}

FamilyRecovery blocked(DBIResult result, std::string text)
{
    FamilyRecovery r;
    r.state = FamilyRecovery::State::blocked;
    r.result = result;
    r.text = std::move(text);
    return r;
}

/* This process's readers of families (FamilyReader), by family. */
struct Readers {
    std::mutex mutex;
    std::condition_variable gone;
    std::unordered_multiset<std::string> families;
};

Readers &readers()
{
    static Readers r;
    return r;
}

std::string reader_key(const std::string &dir, const std::string &base)
{
    std::string d = where(dir);
    while (d.size() > 1 && os::is_separator(d.back()))
        d.pop_back();
    return d + '\n' + os::fold_name(base);
}

/* Until no reader of this process holds the family; the caller's
 * progress sink is called meanwhile, as in any other wait. */
void wait_for_readers(const std::string &dir, const std::string &base)
{
    Readers &rs = readers();
    const std::string key = reader_key(dir, base);
    std::unique_lock<std::mutex> lock(rs.mutex);
    while (rs.families.count(key) != 0) {
        rs.gone.wait_for(lock, std::chrono::milliseconds(os::progress_wait_piece_ms));
        lock.unlock();
        os::progress_waited();
        lock.lock();
    }
}

/* The family's lock; held by somebody else is busy, never a failure.
 * Taken once this process's readers of the family are done with it. */
FamilyRecovery take_lock(os::FamilyLock *lock, const std::string &dir, const std::string &base)
{
    wait_for_readers(dir, base);
    if (os::Status st = take_family_lock(lock, dir, base); !st) {
        if (st.err == os::Err::busy)
            return blocked(DBIERR_LOCKED, "table " + base + ": another pack or copy of it is "
                                          "under way (" + family_lock_words(dir, base) + ")");
        return failed(st, base, "take the lock");
    }
    return {};
}

/* A family's own lock file of before (or of a platform without the
 * folder's): removed when nobody holds it, which a taker that got it then
 * let go does. */
bool remove_own_lock_file(const std::string &path)
{
    os::LockFile stale;
    if (!stale.take(path))
        return false; /* held: its owner is at work */
    stale.release();
    return true;
}

enum class JournalRead { valid, damaged, unreadable };

JournalRead read_journal(const std::string &path, std::string *base,
                         std::vector<JournalStep> *steps, os::Status *io, std::string *why)
{
    os::File f;
    if (*io = f.open(path, os::Mode::read, os::Share::share_all); !*io)
        return JournalRead::unreadable;
    uint64_t size = 0;
    if (*io = f.size(&size); !*io)
        return JournalRead::unreadable;
    if (size > journal_max_size) {
        *why = "is too large for a journal (" + std::to_string(size) + " bytes)";
        return JournalRead::damaged;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (*io = f.read_at(0, bytes.data(), bytes.size()); !*io)
        return JournalRead::unreadable;
    return decode_journal(bytes, base, steps, why) ? JournalRead::valid : JournalRead::damaged;
}

/* Why the family's journal (own.journal) cannot be carried out, "" when
 * it can (*steps then its steps); *unreadable when the trouble is that it
 * could not be read (*io says why), which may pass. */
std::string journal_trouble(const std::string &dir, const std::string &base, const OwnFiles &own,
                            std::vector<JournalStep> *steps, os::Status *io, bool *unreadable)
{
    std::string jbase, why;
    JournalRead jr = read_journal(os::join(dir, own.journal), &jbase, steps, io, &why);
    *unreadable = jr == JournalRead::unreadable;
    if (jr == JournalRead::unreadable)
        return "cannot be read (" + os::describe(*io, "read") + ")";
    if (jr == JournalRead::damaged)
        return why;
    if (!jbase.empty() && jbase != strip(own.journal, journal_suffix))
        return "names files of another table (it is the journal of " + jbase + ")";
    for (const JournalStep &s : *steps)
        if (!is_member_of(s.name, base, own.exact))
            return "names files of another table (" + s.name + ")";
    return "";
}

/* The journal's steps that are still to do, then the journal goes.  Each
 * is safe to repeat: a temporary that is gone was renamed already (nobody
 * removes the temporaries of a family with a journal), a removal of what
 * is gone does nothing. */
os::Status complete_steps(const std::string &dir, const std::string &journal,
                          const std::vector<JournalStep> &steps, bool *journal_removed = nullptr)
{
    for (const JournalStep &s : steps) {
        std::string path = os::join(dir, s.name);
        if (s.op == JournalStep::rename_new) {
            std::string from = os::join(dir, temp_name_for(s.name));
            if (os::kind_of(from) == os::Kind::missing)
                continue;
            if (os::Status st = os::rename_replace(from, path); !st)
                return st;
        } else if (os::Status st = os::remove_file(path); !st) {
            return st;
        }
    }
    if (os::Status st = os::flush_dir(where(dir)); !st)
        return st;
    /* Durably gone before the lock is let go: a journal that came back
     * after a crash would redo its removals over a family that has moved
     * on. */
    if (os::Status st = os::remove_file(os::join(dir, journal)); !st)
        return st;
    if (journal_removed)
        *journal_removed = true;
    return os::flush_dir(where(dir));
}

/* Recovery of one family whose lock we hold. */
FamilyRecovery recover_locked(const std::string &dir, const std::string &base,
                              const std::vector<std::string> &names)
{
    OwnFiles own = own_files(names, base);
    if (own.empty())
        return {};
    for (const std::string &n : own.all())
        if (os::kind_of(os::join(dir, n)) != os::Kind::file &&
            os::kind_of(os::join(dir, n)) != os::Kind::missing)
            return blocked(DBIERR_NOTSUPPORTED,
                           os::join(dir, n) + ": not a file, but named like one that pdxkeep "
                           "keeps beside table " + base + "; it is left alone, and the table "
                           "is neither packed nor copied while it is there");
    FamilyRecovery done;
    done.state = FamilyRecovery::State::done;
    if (!own.journal.empty()) {
        std::vector<JournalStep> steps;
        os::Status io;
        bool unreadable = false;
        std::string jpath = os::join(dir, own.journal);
        std::string trouble = journal_trouble(dir, base, own, &steps, &io, &unreadable);
        if (unreadable)
            return failed(io, base, "read the journal");
        if (!trouble.empty()) {
            std::string beside;
            for (const std::string &t : own.temps)
                beside += (beside.empty() ? "; beside it: " : ", ") + t;
            if (!own.journal_tmp.empty())
                beside += (beside.empty() ? "; beside it: " : ", ") + own.journal_tmp;
            return blocked(DBIERR_CORRUPT,
                           "table " + base + ": its journal " + jpath + " " + trouble +
                               "; nothing is renamed or removed, and the table is not used "
                               "until the journal has been looked at and set aside" + beside);
        }
        if (os::Status st = complete_steps(dir, own.journal, steps); !st)
            return failed(st, base, "finish the interrupted replacement of its files");
    }
    /* Without a journal (or with it done): the temporaries are leftovers
     * of a replacement that never reached it. */
    bool removed = false;
    for (const std::string &n : own.temps) {
        if (os::kind_of(os::join(dir, n)) == os::Kind::missing)
            continue;
        if (os::Status st = os::remove_file(os::join(dir, n)); !st)
            return failed(st, base, "remove");
        removed = true;
    }
    if (!own.journal_tmp.empty()) {
        if (os::Status st = os::remove_file(os::join(dir, own.journal_tmp)); !st)
            return failed(st, base, "remove");
        removed = true;
    }
    if (removed)
        if (os::Status st = os::flush_dir(where(dir)); !st)
            return failed(st, base, "flush");
    return done;
}

/* The journal under its .tmp name, written but not flushed: commit
 * flushes it together with the temporaries, so that the disk takes all in
 * one go.  A .tmp journal never counts (recovery removes it), so it may
 * reach the disk before or after the temporaries; what counts is its
 * rename to the final name, which comes only once every flush has
 * returned. */
os::Status write_journal_tmp(const std::string &dir, const std::string &base,
                             const std::vector<JournalStep> &steps, os::File *f)
{
    std::vector<uint8_t> bytes = encode_journal(base, steps);
    if (bytes.empty())
        return {os::Err::invalid, 0, os::join(dir, journal_name_for(base))};
    if (os::Status st = f->open(os::join(dir, base + journal_tmp_suffix),
                                os::Mode::create_always, os::Share::exclusive); !st)
        return st;
    return f->write_at(0, bytes.data(), bytes.size());
}

} // namespace

/* ---- names ------------------------------------------------------------ */

std::string temp_name_for(const std::string &member_name) { return member_name + temp_suffix; }
std::string journal_name_for(const std::string &table_base) { return table_base + journal_suffix; }
std::string lock_name_for(const std::string &table_base)
{
    return os::fold_name(table_base) + lock_suffix;
}

/* ---- the lock ------------------------------------------------------------ */

os::Status take_family_lock(os::FamilyLock *lock, const std::string &dir, const std::string &base)
{
    return lock->take(os::join(dir, folder_lock_name), os::fold_name(base),
                      os::join(dir, lock_name_for(base)));
}

bool family_lock_held(const std::string &dir, const std::string &base)
{
    return os::FamilyLock::held_by_another(os::join(dir, folder_lock_name), os::fold_name(base),
                                           os::join(dir, lock_name_for(base)));
}

std::string family_lock_words(const std::string &dir, const std::string &base)
{
    if (os::FamilyLock::one_file())
        return "its lock in " + os::join(dir, folder_lock_name) + " is held";
    return os::join(dir, lock_name_for(base)) + " is held";
}

/* ---- recovery ---------------------------------------------------------- */

FamilyRecovery recover_family(const std::string &dir, const std::string &base,
                              const std::vector<std::string> *family_names)
{
    std::vector<std::string> listed;
    if (!family_names) {
        if (os::Status st = os::list_family_names(where(dir), base, &listed); !st)
            return failed(st, base, "list");
        family_names = &listed;
    }
    /* Nothing of ours: no lock to take, nothing to change, unless the
     * family's own lock file was left behind (by a program of before the
     * folder's lock file, or where the platform has none: see the lock
     * in replace.h).  The folder's lock file is no family's: it goes with
     * the last holder, or in recover_folder_families, never here, where
     * a look for it would cost a look at the folder per table. */
    const std::string lock_name = lock_name_for(base);
    const bool lock_file_there = std::find(family_names->begin(), family_names->end(),
                                           lock_name) != family_names->end();
    if (own_files(*family_names, base).empty()) {
        if (!lock_file_there || !remove_own_lock_file(os::join(dir, lock_name)))
            return {}; /* held: its owner is at work, and nothing of it is ours to undo */
        FamilyRecovery r;
        r.state = FamilyRecovery::State::done;
        r.lock_removed = true;
        return r;
    }
    os::FamilyLock lock;
    if (FamilyRecovery r = take_lock(&lock, dir, base); !r.ok())
        return r;
    /* Listed again under the lock: the owner we may have seen at work
     * has finished or died since. */
    if (os::Status st = os::list_family_names(where(dir), base, &listed); !st)
        return failed(st, base, "list");
    FamilyRecovery r = recover_locked(dir, base, listed);
    /* An own lock file that is our lock goes with it (LockFile::release
     * unlinks it); one of before, beside the folder's, is removed here. */
    r.lock_removed = lock_file_there && (!os::FamilyLock::one_file() ||
                                         remove_own_lock_file(os::join(dir, lock_name)));
    return r;
}

FolderRecovery recover_folder_families(const std::string &dir)
{
    FolderRecovery out;
    std::vector<std::string> names;
    /* Folders too: one named like our files is reported, not passed over. */
    std::vector<os::DirEntry> entries;
    if (out.listing = os::list_dir(where(dir), &entries); !out.listing)
        return out;
    for (const os::DirEntry &e : entries)
        names.push_back(e.name);
    std::vector<std::string> bases;
    for (const std::string &n : names) {
        std::string b;
        if (n == folder_lock_name) {
            /* Left by holders that died (their locks went with them):
             * removed only when nobody holds any family in it. */
            if (os::FamilyLock::remove_if_unused(os::join(dir, n)))
                out.locks_removed++;
            continue;
        }
        if (ends_with(n, lock_suffix)) {
            /* A family's own, left by an owner that died (POSIX keeps the
             * file): taken and let go, which removes it; one that is held
             * stays. */
            if (remove_own_lock_file(os::join(dir, n)))
                out.locks_removed++;
            continue;
        }
        if (ends_with(n, journal_suffix)) {
            b = strip(n, journal_suffix);
        } else if (ends_with(n, journal_tmp_suffix)) {
            b = strip(n, journal_tmp_suffix);
        } else if (ends_with(n, temp_suffix)) {
            std::string member = strip(n, temp_suffix);
            size_t dot = member.rfind('.');
            if (dot == std::string::npos || dot == 0 ||
                !paradox::member_kind(member.substr(dot + 1)))
                continue; /* "notes.txt.pdxkeep-new": nobody's */
            b = member.substr(0, dot);
        } else {
            continue;
        }
        if (!b.empty() && std::find(bases.begin(), bases.end(), b) == bases.end())
            bases.push_back(b);
    }
    for (const std::string &b : bases) {
        FamilyRecovery r = recover_family(dir, b);
        if (r.state == FamilyRecovery::State::done)
            out.completed++;
        else if (r.state == FamilyRecovery::State::blocked && r.result != DBIERR_LOCKED)
            out.problems.push_back(std::move(r));
    }
    return out;
}

os::Status look_at_family(const std::string &dir, const std::string &base, FamilyLook *out,
                          const std::vector<std::string> *family_names, bool look_at_lock)
{
    *out = {};
    std::vector<std::string> listed;
    if (!family_names) {
        if (os::Status st = os::list_family_names(where(dir), base, &listed); !st)
            return st;
        family_names = &listed;
    }
    const std::vector<std::string> &names = *family_names;
    const std::string own_lock = os::join(dir, lock_name_for(base));
    const bool lock_there =
        std::find(names.begin(), names.end(), lock_name_for(base)) != names.end();
    if (os::FamilyLock::one_file())
        out->owner_at_work = look_at_lock && family_lock_held(dir, base);
    else
        out->owner_at_work = lock_there && family_lock_held(dir, base);
    OwnFiles own = own_files(names, base);
    for (const std::string &n : own.all())
        if (os::kind_of(os::join(dir, n)) != os::Kind::file)
            out->not_files.push_back(n);
    out->journal = own.journal;
    out->journal_tmp = own.journal_tmp;
    out->temporaries = own.temps;
    if (own.journal.empty())
        out->leftovers = own.temps;
    if (!out->owner_at_work && lock_there && os::kind_of(own_lock) == os::Kind::file &&
        !os::LockFile::held_by_another(own_lock))
        out->stale_lock = lock_name_for(base);
    return {};
}

std::string journal_problem(const std::string &dir, const std::string &base,
                            const std::string &journal,
                            const std::vector<std::string> &family_names,
                            std::vector<JournalStep> *steps)
{
    OwnFiles own = own_files(family_names, base);
    own.journal = journal;
    os::Status io;
    bool unreadable = false;
    return journal_trouble(dir, base, own, steps, &io, &unreadable);
}

/* ---- readers of a family ------------------------------------------------- */

FamilyReader::FamilyReader(const std::string &dir, const std::string &base)
    : key_(reader_key(dir, base))
{
    Readers &rs = readers();
    std::lock_guard<std::mutex> lock(rs.mutex);
    rs.families.insert(key_);
}

FamilyReader::~FamilyReader()
{
    Readers &rs = readers();
    {
        std::lock_guard<std::mutex> lock(rs.mutex);
        rs.families.erase(rs.families.find(key_));
    }
    rs.gone.notify_all();
}

/* ---- one replacement --------------------------------------------------- */

Replacement::~Replacement()
{
    try {
        discard_new();
    } catch (...) {
        /* out of memory on the way out: what is left, the next recovery removes */
    }
}

FamilyRecovery Replacement::begin(const std::string &dir, const std::string &base,
                                  std::vector<std::string> *family_names)
{
    dir_ = dir;
    base_ = base;
    if (FamilyRecovery r = take_lock(&lock_, dir, base); !r.ok())
        return r;
    std::vector<std::string> names;
    if (os::Status st = os::list_family_names(where(dir), base, &names); !st)
        return failed(st, base, "list");
    FamilyRecovery r = recover_locked(dir, base, names);
    /* The family's own lock file, left by a program of before the
     * folder's lock file, goes now that we hold the family. */
    const std::string own_lock = lock_name_for(base);
    const bool own_lock_removed =
        os::FamilyLock::one_file() &&
        std::find(names.begin(), names.end(), own_lock) != names.end() &&
        remove_own_lock_file(os::join(dir, own_lock));
    if (r.state == FamilyRecovery::State::done || own_lock_removed)
        if (os::Status st = os::list_family_names(where(dir), base, &names); !st)
            return failed(st, base, "list");
    if (family_names)
        *family_names = std::move(names);
    return r;
}

os::Status Replacement::add(const std::string &member, const std::string &like, os::File **file,
                            const os::File *fresh)
{
    auto n = std::make_unique<New>();
    n->member = member;
    os::Status st = n->file.open(os::join(dir_, temp_name_for(member)), os::Mode::create_always,
                                 os::Share::exclusive);
    bool kept = false;
    if (st && !like.empty()) {
        st = n->file.keep_attributes_of(like);
        kept = bool(st);
        if (st.err == os::Err::link)
            st = {}; /* replaced by the rename, link and all; nothing taken through it */
    }
    if (st && !kept && fresh)
        st = n->file.keep_mode_of(*fresh);
    *file = &n->file;
    new_.push_back(std::move(n));
    return st;
}

void Replacement::remove_old(const std::string &member) { remove_.push_back(member); }

void Replacement::discard_new()
{
    bool any = false;
    for (auto &n : new_) {
        n->file.close();
        os::remove_file(os::join(dir_, temp_name_for(n->member))); /* else the next recovery */
        any = true;
    }
    new_.clear();
    remove_.clear();
    if (any)
        os::flush_dir(where(dir_));
}

std::vector<JournalStep> Replacement::planned_steps() const
{
    /* The other members, what goes, the .DB last. */
    std::vector<JournalStep> steps, db_steps;
    for (auto &n : new_) {
        size_t dot = n->member.rfind('.');
        bool is_db = dot != std::string::npos && os::iequals_ascii(n->member.substr(dot + 1), "DB");
        (is_db ? db_steps : steps).push_back({JournalStep::rename_new, n->member});
    }
    for (const std::string &r : remove_)
        steps.push_back({JournalStep::remove_old, r});
    steps.insert(steps.end(), db_steps.begin(), db_steps.end());
    return steps;
}

Replacement::Outcome Replacement::commit(const BeforeStep &before_step)
{
    return commit_together({this}, before_step)[0];
}

std::vector<Replacement::Outcome>
Replacement::commit_together(const std::vector<Replacement *> &rs, const BeforeStep &before_step)
{
    struct Committing {
        std::vector<JournalStep> steps;
        os::File journal;
        bool live = true;       /* no failure yet */
        os::Status failure;     /* after the journal: what failed in the swap */
        bool flush_failed = false;      /* a flush of the folder after the swap failed */
        bool journal_removed = false;   /* after the swaps: the journal is gone */
    };
    std::vector<Outcome> out(rs.size());
    std::vector<Committing> cs(rs.size());
    /* A failure before the journal counts: the old family stays, the
     * temporaries and the .tmp journal go (else the next recovery). */
    auto give_up = [&](size_t i, const os::Status &st) {
        Replacement &r = *rs[i];
        cs[i].journal.close();
        os::remove_file(os::join(r.dir_, r.base_ + journal_tmp_suffix));
        r.discard_new();
        out[i] = {st};
        cs[i].live = false;
    };
    /* One flush of each folder that the live replacements (those that
     * `also` picks) are in; fn(i, status) for each of them. */
    auto flush_folders = [&](const std::function<bool(size_t)> &also,
                             const std::function<void(size_t, const os::Status &)> &fn) {
        std::vector<std::string> dirs;
        for (size_t i = 0; i < rs.size(); i++)
            if (cs[i].live && also(i) &&
                std::find(dirs.begin(), dirs.end(), rs[i]->dir_) == dirs.end())
                dirs.push_back(rs[i]->dir_);
        for (const std::string &d : dirs) {
            os::Status st = os::flush_dir(where(d));
            for (size_t i = 0; i < rs.size(); i++)
                if (cs[i].live && also(i) && rs[i]->dir_ == d)
                    fn(i, st);
        }
    };
    auto all = [](size_t) { return true; };

    /* 1. The journal's steps, and the journal under its .tmp name. */
    for (size_t i = 0; i < rs.size(); i++) {
        cs[i].steps = rs[i]->planned_steps();
        if (os::Status st = write_journal_tmp(rs[i]->dir_, rs[i]->base_, cs[i].steps,
                                              &cs[i].journal); !st)
            give_up(i, st);
    }

    /* 2. The new members and the .tmp journals on the disk, flushed
     * together: the disk sees them about once, however many there are. */
    std::vector<os::File *> files;
    for (size_t i = 0; i < rs.size(); i++) {
        if (!cs[i].live)
            continue;
        for (auto &n : rs[i]->new_)
            files.push_back(&n->file);
        files.push_back(&cs[i].journal);
    }
    if (!files.empty()) {
        os::Status st = os::flush_together(files);
        for (size_t i = 0; i < rs.size(); i++) {
            if (!cs[i].live)
                continue;
            cs[i].journal.close();
            if (!st) {
                give_up(i, st);
                continue;
            }
            for (auto &n : rs[i]->new_)
                n->file.close(); /* Windows renames no file that is open without delete sharing */
        }
    }
    /* The temporaries' names durable before the journal's: recovery takes
     * a temporary that its journal names and that is gone for one renamed
     * already, and a file's flush makes its data durable, not its name. */
    flush_folders(all, [&](size_t i, const os::Status &st) {
        if (!st)
            give_up(i, st);
    });

    /* 3. Each journal under its final name, and those names durable: from
     * here on a replacement is finished, by us or by the next recovery. */
    for (size_t i = 0; i < rs.size(); i++) {
        if (!cs[i].live)
            continue;
        Replacement &r = *rs[i];
        std::string tmp = os::join(r.dir_, r.base_ + journal_tmp_suffix);
        if (os::Status st = os::rename_replace(tmp, os::join(r.dir_, journal_name_for(r.base_)));
            !st)
            give_up(i, st);
    }
    flush_folders(all, [&](size_t i, const os::Status &st) {
        if (st)
            return;
        /* No rename has happened.  Without a journal the temporaries go;
         * a journal that cannot be removed may be whole, and then the
         * temporaries it names must stay for recovery to finish with. */
        Replacement &r = *rs[i];
        cs[i].live = false;
        if (os::Status rm = os::remove_file(os::join(r.dir_, journal_name_for(r.base_))); !rm) {
            r.new_.clear();
            out[i] = {st, true};
            return;
        }
        /* The removal durable before the temporaries go: a journal that a
         * crash brought back without them would carry out its removals of
         * old members alone.  If that cannot be made sure, they stay, and
         * whichever state the disk holds, recovery settles it. */
        if (os::Status fl = os::flush_dir(where(r.dir_)); !fl) {
            r.new_.clear();
            out[i] = {st};
            return;
        }
        r.discard_new();
        out[i] = {st};
    });
    for (size_t i = 0; i < rs.size(); i++)
        if (cs[i].live) {
            rs[i]->new_.clear(); /* the temporaries are the family's new members now */
            rs[i]->remove_.clear();
        }

    /* 4. The swaps. */
    for (size_t i = 0; i < rs.size(); i++) {
        if (!cs[i].live)
            continue;
        Replacement &r = *rs[i];
        for (const JournalStep &s : cs[i].steps) {
            if (before_step)
                before_step(s.name);
            os::Status st = s.op == JournalStep::rename_new
                                ? os::rename_replace(os::join(r.dir_, temp_name_for(s.name)),
                                                     os::join(r.dir_, s.name))
                                : os::remove_file(os::join(r.dir_, s.name));
            if (!st) {
                cs[i].failure = st;
                break;
            }
        }
    }

    /* 5. The swaps durable, then the journals go, durably too, before
     * the locks are let go (replace.h, the order of durability). */
    auto swapped = [&](size_t i) { return cs[i].failure.ok(); };
    auto flushed = [&](size_t i, const os::Status &st) {
        if (!st) {
            cs[i].failure = st;
            cs[i].flush_failed = true;
        }
    };
    flush_folders(swapped, flushed);
    for (size_t i = 0; i < rs.size(); i++)
        if (cs[i].live && swapped(i)) {
            if (os::Status st = os::remove_file(
                    os::join(rs[i]->dir_, journal_name_for(rs[i]->base_)));
                !st)
                cs[i].failure = st;
            else
                cs[i].journal_removed = true;
        }
    flush_folders(swapped, flushed);

    /* 6. A swap that failed gets one more go from its journal, as recovery
     * would do it, while the lock is still ours; else the next recovery
     * does it.  A flush that failed gets none: one that succeeds after it
     * does not show that what the failed one covered is on the disk (Linux
     * reports a failed write-back once, and may have dropped what it was
     * writing), and the renames or the journal's removal it covered cannot
     * be made again.  The replacement fails: after the first flush its
     * journal is still there, and recovery finishes from it should the
     * renames not have reached the disk; after the last one the steps are
     * done and the journal is gone, and its new files stand unconfirmed. */
    for (size_t i = 0; i < rs.size(); i++) {
        if (!cs[i].live || swapped(i))
            continue;
        if (cs[i].journal_removed) {
            out[i] = {cs[i].failure, false, true};
            continue;
        }
        if (cs[i].flush_failed) {
            out[i] = {cs[i].failure, true};
            continue;
        }
        Replacement &r = *rs[i];
        if (before_step)
            for (const JournalStep &s : cs[i].steps)
                before_step(s.name);
        bool removed = false;
        if (!complete_steps(r.dir_, journal_name_for(r.base_), cs[i].steps, &removed).ok())
            out[i] = {cs[i].failure, !removed, removed};
    }
    return out;
}

std::string Replacement::left_text(const Outcome &o, const char *job, const std::string &finisher)
{
    if (o.in_place)
        return std::string("; the ") + job + "'s new files are in place and its journal is gone, "
               "but the disk did not confirm the last changes of the folder: check that disk";
    if (o.left_to_recovery)
        return std::string("; the ") + job + " is finished from its journal " + finisher;
    return "";
}

} // namespace engine
