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

JournalRead read_journal(const std::string &path, std::vector<JournalFamily> *families,
                         os::Status *io, std::string *why, bool *maybe_group = nullptr)
{
    if (maybe_group)
        *maybe_group = false;
    os::File f;
    if (*io = f.open(path, os::Mode::read, os::Share::share_all); !*io)
        return JournalRead::unreadable;
    uint64_t size = 0;
    if (*io = f.size(&size); !*io)
        return JournalRead::unreadable;
    if (size > journal_max_size) {
        *why = "is too large for a journal (" + std::to_string(size) + " bytes)";
        if (maybe_group)
            *maybe_group = true;
        return JournalRead::damaged;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (*io = f.read_at(0, bytes.data(), bytes.size()); !*io)
        return JournalRead::unreadable;
    if (decode_group_journal(bytes, families, why))
        return JournalRead::valid;
    if (maybe_group)
        *maybe_group = may_be_group_journal(bytes);
    return JournalRead::damaged;
}

/* Why the journal `journal` (a name in dir) cannot be carried out for
 * table `base` (exact: its case twins are there), "" when it can
 * (*families then its families: one, base's, for a journal of its own;
 * every family of a group journal, base's among them); *unreadable when
 * the trouble is that it could not be read (*io says why), which may
 * pass. */
std::string journal_trouble(const std::string &dir, const std::string &base, bool exact,
                            const std::string &journal, std::vector<JournalFamily> *families,
                            os::Status *io, bool *unreadable)
{
    std::string why;
    JournalRead jr = read_journal(os::join(dir, journal), families, io, &why);
    *unreadable = jr == JournalRead::unreadable;
    if (jr == JournalRead::unreadable)
        return "cannot be read (" + os::describe(*io, "read") + ")";
    if (jr == JournalRead::damaged)
        return why;
    const std::string namesake = strip(journal, journal_suffix);
    if (families->size() == 1) {
        JournalFamily &f = (*families)[0];
        if (!f.base.empty() && f.base != namesake)
            return "names files of another table (it is the journal of " + f.base + ")";
        for (const JournalStep &s : f.steps)
            if (!is_member_of(s.name, base, exact))
                return "names files of another table (" + s.name + ")";
        f.base = namesake;
        return "";
    }
    /* A group journal is named after one of its families, and counts for
     * base only when it names it. */
    bool named = false, names_base = false;
    for (const JournalFamily &f : *families) {
        named = named || f.base == namesake;
        if (base_matches(f.base, base, exact)) {
            names_base = true;
            for (const JournalStep &s : f.steps)
                if (!is_member_of(s.name, base, exact))
                    return "names files of another table (" + s.name + ")";
        }
    }
    if (!named)
        return "names files of other tables (it does not name " + namesake + ", whose name it has)";
    if (!names_base)
        return "names files of other tables (it does not name " + base + ")";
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

/* The group journal of dir, other than base's own, that names table
 * base (found: its name and families), or else the first one that
 * cannot be read and may be a group's (damaged, why). */
struct NamingJournal {
    std::string journal;
    std::vector<JournalFamily> families;
    std::string damaged, why;
};

os::Status find_naming_journal(const std::string &dir, const std::string &base, bool exact,
                               NamingJournal *out)
{
    *out = {};
    std::vector<std::string> journals;
    if (os::Status st = os::list_names_with_extension(where(dir), journal_suffix + 1, &journals);
        !st)
        return st;
    for (const std::string &j : journals) {
        const std::string namesake = strip(j, journal_suffix);
        if (namesake.empty() || base_matches(namesake, base, exact) ||
            os::kind_of(os::join(dir, j)) != os::Kind::file)
            continue; /* base's own (own_files), or another table's trouble */
        std::vector<JournalFamily> families;
        os::Status io;
        std::string why;
        bool maybe_group = false;
        JournalRead jr = read_journal(os::join(dir, j), &families, &io, &why, &maybe_group);
        if (jr == JournalRead::valid) {
            if (families.size() < 2)
                continue;
            for (const JournalFamily &f : families)
                if (base_matches(f.base, base, exact)) {
                    out->journal = j;
                    out->families = std::move(families);
                    return {};
                }
        } else if (out->damaged.empty() && (jr == JournalRead::unreadable || maybe_group)) {
            out->damaged = j;
            out->why = jr == JournalRead::unreadable ? "cannot be read (" + os::describe(io, "read") + ")"
                                                     : why;
        }
    }
    return {};
}

/* A group journal carried out for table base, whose lock we hold: the
 * lock of every other family it names taken first (busy if one is held:
 * its owner is alive, or another recovery is at it), then under all of
 * them the folder listed again, every family's steps checked against its
 * own names, and the steps done. */
FamilyRecovery carry_out_group(const std::string &dir, const std::string &base,
                               const std::string &journal,
                               const std::vector<JournalFamily> &families)
{
    std::vector<std::unique_ptr<os::FamilyLock>> locks; /* one open of the folder's file */
    for (const JournalFamily &f : families) {
        if (os::fold_name(f.base) == os::fold_name(base))
            continue;
        locks.push_back(std::make_unique<os::FamilyLock>());
        if (FamilyRecovery r = take_lock(locks.back().get(), dir, f.base); !r.ok()) {
            if (r.result == DBIERR_LOCKED)
                r.text = "table " + base + ": its journal " + os::join(dir, journal) +
                         " is shared with table " + f.base + ", which another pack or copy "
                         "holds (" + family_lock_words(dir, f.base) + ")";
            return r;
        }
    }
    std::vector<std::string> names;
    if (os::Status st = os::list_names(where(dir), &names); !st)
        return failed(st, base, "list");
    std::vector<JournalStep> steps;
    for (const JournalFamily &f : families) {
        const bool exact = has_case_twins(names, f.base);
        for (const JournalStep &s : f.steps) {
            if (!is_member_of(s.name, f.base, exact))
                return blocked(DBIERR_CORRUPT, "table " + base + ": its journal " +
                                                   os::join(dir, journal) + " names files of "
                                                   "another table (" + s.name + " among those "
                                                   "of " + f.base + "); nothing is renamed or "
                                                   "removed");
            const std::string t = os::join(dir, temp_name_for(s.name));
            if (os::Kind k = os::kind_of(t);
                s.op == JournalStep::rename_new && k != os::Kind::file && k != os::Kind::missing)
                return blocked(DBIERR_NOTSUPPORTED,
                               t + ": not a file, but named like one that pdxkeep keeps beside "
                               "table " + f.base + "; it is left alone, and the tables of " +
                               os::join(dir, journal) + " are neither packed nor copied while "
                               "it is there");
            steps.push_back(s);
        }
    }
    if (os::Status st = complete_steps(dir, journal, steps); !st)
        return failed(st, base, "finish the interrupted replacement of its files");
    FamilyRecovery done;
    done.state = FamilyRecovery::State::done;
    return done;
}

/* Recovery of one family whose lock we hold.  look_for_group: look for a
 * group journal that names the family also when nothing of it is there
 * (a replacement's begin: see replace.h); else only for temporaries
 * without a journal of their own. */
FamilyRecovery recover_locked(const std::string &dir, const std::string &base,
                              const std::vector<std::string> &names, bool look_for_group)
{
    OwnFiles own = own_files(names, base);
    if (own.empty() && !look_for_group)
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
    auto beside = [&own](std::string text) {
        for (const std::string &t : own.temps)
            text += (text.empty() ? "; beside it: " : ", ") + t;
        if (!own.journal_tmp.empty())
            text += (text.empty() ? "; beside it: " : ", ") + own.journal_tmp;
        return text;
    };
    if (!own.journal.empty()) {
        std::vector<JournalFamily> families;
        os::Status io;
        bool unreadable = false;
        std::string jpath = os::join(dir, own.journal);
        std::string trouble =
            journal_trouble(dir, base, own.exact, own.journal, &families, &io, &unreadable);
        if (unreadable)
            return failed(io, base, "read the journal");
        if (!trouble.empty())
            return blocked(DBIERR_CORRUPT,
                           "table " + base + ": its journal " + jpath + " " + trouble +
                               "; nothing is renamed or removed, and the table is not used "
                               "until the journal has been looked at and set aside" +
                               beside(""));
        if (families.size() > 1) {
            if (FamilyRecovery r = carry_out_group(dir, base, own.journal, families); !r.ok())
                return r;
        } else if (os::Status st = complete_steps(dir, own.journal, families[0].steps); !st) {
            return failed(st, base, "finish the interrupted replacement of its files");
        }
    } else if (!own.temps.empty() || look_for_group) {
        /* Temporaries without a journal of their own may be a group's,
         * whose journal has another table's name: they are not leftovers
         * until no journal of the folder names the family. */
        NamingJournal nj;
        if (os::Status st = find_naming_journal(dir, base, own.exact, &nj); !st)
            return failed(st, base, "list");
        if (!nj.journal.empty()) {
            if (FamilyRecovery r = carry_out_group(dir, base, nj.journal, nj.families); !r.ok())
                return r;
        } else if (!nj.damaged.empty() && !own.temps.empty()) {
            return blocked(DBIERR_CORRUPT,
                           "table " + base + ": the journal " + os::join(dir, nj.damaged) +
                               " beside it " + nj.why + ", and may be that of a group of "
                               "tables that its temporaries belong to; nothing is renamed or "
                               "removed, and the table is not used until that journal has "
                               "been looked at and set aside" + beside(""));
        } else if (own.empty()) {
            return {};
        }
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
    FamilyRecovery r = recover_locked(dir, base, listed, false);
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
    /* Folders too: one named like our files is reported, not passed over.
     * Names only (no look at each entry): a folder of thousands of tables
     * is listed so at every database open. */
    if (out.listing = os::list_names(where(dir), &names); !out.listing)
        return out;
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
    if (own.journal.empty() && !own.temps.empty()) {
        /* as recovery looks: a group journal that names the family
         * (recover_locked) */
        NamingJournal nj;
        if (os::Status st = find_naming_journal(dir, base, own.exact, &nj); !st)
            return st;
        out->journal = !nj.journal.empty() ? nj.journal : nj.damaged;
        for (const JournalFamily &f : nj.families)
            out->group.push_back(f.base);
    }
    if (out->journal.empty())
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
    steps->clear();
    OwnFiles own = own_files(family_names, base);
    std::vector<JournalFamily> families;
    os::Status io;
    bool unreadable = false;
    std::string why =
        journal_trouble(dir, base, own.exact, journal, &families, &io, &unreadable);
    if (why.empty())
        for (const JournalFamily &f : families)
            if (families.size() == 1 || base_matches(f.base, base, own.exact))
                *steps = f.steps;
    return why;
}

std::vector<std::string> families_of_journal(const std::string &dir, const std::string &journal,
                                             const std::vector<std::string> &folder_names)
{
    const std::string namesake = strip(journal, journal_suffix);
    std::vector<std::string> out{namesake};
    auto add = [&out](const std::string &b) {
        for (const std::string &o : out)
            if (os::fold_name(o) == os::fold_name(b))
                return;
        out.push_back(b);
    };
    std::vector<JournalFamily> families;
    os::Status io;
    std::string why;
    bool maybe_group = false;
    JournalRead jr = read_journal(os::join(dir, journal), &families, &io, &why, &maybe_group);
    if (jr == JournalRead::valid) {
        if (families.size() > 1)
            for (const JournalFamily &f : families)
                add(f.base);
        return out;
    }
    if (jr == JournalRead::damaged && !maybe_group)
        return out;
    /* Whom it names cannot be read: every family that it may hold, those
     * with temporaries and no journal of their own (which it blocks). */
    for (const std::string &n : folder_names) {
        if (!ends_with(n, temp_suffix))
            continue;
        std::string member = strip(n, temp_suffix);
        size_t dot = member.rfind('.');
        if (dot == std::string::npos || dot == 0 || !paradox::member_kind(member.substr(dot + 1)))
            continue;
        std::string b = member.substr(0, dot);
        if (own_files(folder_names, b).journal.empty())
            add(b);
    }
    return out;
}

std::vector<std::string> temporaries_of(const std::vector<std::string> &folder_names,
                                        const std::string &base)
{
    return own_files(folder_names, base).temps;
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
    FamilyRecovery r = recover_locked(dir, base, names, true);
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
    /* A new file: begin() has removed the family's temporaries that an
     * earlier replacement left, so the name is free but for a leftover
     * that recovery could not take for ours, which is emptied and used as
     * before.  A create_new costs the file layer less than a create that
     * may meet a file (os/file_posix.cpp). */
    const std::string path = os::join(dir_, temp_name_for(member));
    os::Status st = n->file.open(path, os::Mode::create_new, os::Share::exclusive);
    if (st.err == os::Err::exists)
        st = n->file.open(path, os::Mode::create_always, os::Share::exclusive);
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
    /* One journal for the replacements of one folder, named after its
     * first family, as many as the bounds of a journal (journal.h) need. */
    struct Journal {
        std::string dir, base;
        std::vector<size_t> rs;     /* the replacements it holds */
        size_t steps = 0;
        os::File file;
        bool live = true;           /* no failure before it was durable */
        os::Status failure;         /* after it: what failed in the swap */
        bool flush_failed = false;  /* a flush of the folder after the swap failed */
        bool removed = false;       /* after the swaps: it is gone */
        std::string name() const { return os::join(dir, journal_name_for(base)); }
        std::string tmp() const { return os::join(dir, base + journal_tmp_suffix); }
    };
    std::vector<Outcome> out(rs.size());
    std::vector<std::vector<JournalStep>> steps(rs.size());
    std::vector<os::Status> swap_failure(rs.size());
    std::vector<Journal> js;
    for (size_t i = 0; i < rs.size(); i++) {
        steps[i] = rs[i]->planned_steps();
        Journal *j = nullptr;
        for (Journal &k : js)
            if (k.dir == rs[i]->dir_ && k.rs.size() < journal_max_families &&
                k.steps + steps[i].size() <= journal_max_steps)
                j = &k;
        if (!j) {
            js.emplace_back();
            j = &js.back();
            j->dir = rs[i]->dir_;
            j->base = rs[i]->base_;
        }
        j->rs.push_back(i);
        j->steps += steps[i].size();
    }
    /* A failure before the journal counts: the old families stay, the
     * temporaries and the .tmp journal go (else the next recovery). */
    auto give_up = [&](Journal &j, const os::Status &st) {
        j.file.close();
        os::remove_file(j.tmp());
        for (size_t i : j.rs) {
            rs[i]->discard_new();
            out[i] = {st};
        }
        j.live = false;
    };
    /* One flush of each folder that the live journals (those that `also`
     * picks) are in; fn(journal, status) for each of them. */
    auto flush_folders = [&](const std::function<bool(const Journal &)> &also,
                             const std::function<void(Journal &, const os::Status &)> &fn) {
        std::vector<std::string> dirs;
        for (const Journal &j : js)
            if (j.live && also(j) && std::find(dirs.begin(), dirs.end(), j.dir) == dirs.end())
                dirs.push_back(j.dir);
        for (const std::string &d : dirs) {
            os::Status st = os::flush_dir(where(d));
            for (Journal &j : js)
                if (j.live && also(j) && j.dir == d)
                    fn(j, st);
        }
    };
    auto all = [](const Journal &) { return true; };

    /* 1. Each journal under its .tmp name. */
    for (Journal &j : js) {
        std::vector<JournalFamily> families;
        for (size_t i : j.rs)
            families.push_back({rs[i]->base_, steps[i]});
        std::vector<uint8_t> bytes = encode_group_journal(families);
        os::Status st = bytes.empty() ? os::Status{os::Err::invalid, 0, j.name()}
                                      : j.file.open(j.tmp(), os::Mode::create_always,
                                                    os::Share::exclusive);
        if (st)
            st = j.file.write_at(0, bytes.data(), bytes.size());
        if (!st)
            give_up(j, st);
    }

    /* 2. The new members and the .tmp journals on the disk, flushed
     * together: the disk sees them about once, however many there are.
     * A .tmp journal never counts (recovery removes it), so it may reach
     * the disk before, with or after the temporaries. */
    std::vector<os::File *> files;
    for (Journal &j : js) {
        if (!j.live)
            continue;
        for (size_t i : j.rs)
            for (auto &n : rs[i]->new_)
                files.push_back(&n->file);
        files.push_back(&j.file);
    }
    if (!files.empty()) {
        os::Status st = os::flush_together(files);
        for (Journal &j : js) {
            if (!j.live)
                continue;
            j.file.close();
            if (!st) {
                give_up(j, st);
                continue;
            }
            for (size_t i : j.rs)
                for (auto &n : rs[i]->new_)
                    n->file.close(); /* Windows renames no file open without delete sharing */
        }
    }
    /* The temporaries' names durable before the journals': recovery takes
     * a temporary that its journal names and that is gone for one renamed
     * already, and a file's flush makes its data durable, not its name. */
    flush_folders(all, [&](Journal &j, const os::Status &st) {
        if (!st)
            give_up(j, st);
    });

    /* 3. Each journal under its final name, and those names durable: from
     * here on its replacements are finished, by us or by the next
     * recovery. */
    for (Journal &j : js)
        if (j.live)
            if (os::Status st = os::rename_replace(j.tmp(), j.name()); !st)
                give_up(j, st);
    flush_folders(all, [&](Journal &j, const os::Status &st) {
        if (st)
            return;
        /* No rename has happened.  Without a journal the temporaries go;
         * a journal that cannot be removed may be whole, and then the
         * temporaries it names must stay for recovery to finish with. */
        j.live = false;
        if (os::Status rm = os::remove_file(j.name()); !rm) {
            for (size_t i : j.rs) {
                rs[i]->new_.clear();
                out[i] = {st, true};
            }
            return;
        }
        /* The removal durable before the temporaries go: a journal that a
         * crash brought back without them would carry out its removals of
         * old members alone.  If that cannot be made sure, they stay, and
         * whichever state the disk holds, recovery settles it. */
        const bool flushed = os::flush_dir(where(j.dir)).ok();
        for (size_t i : j.rs) {
            if (flushed)
                rs[i]->discard_new();
            else
                rs[i]->new_.clear();
            out[i] = {st};
        }
    });
    for (Journal &j : js)
        if (j.live)
            for (size_t i : j.rs) {
                rs[i]->new_.clear(); /* the temporaries are the family's new members now */
                rs[i]->remove_.clear();
            }

    /* 4. The swaps, family by family, each one's .DB last.  A family
     * whose swap fails stops there; the others of its journal go on. */
    for (Journal &j : js) {
        if (!j.live)
            continue;
        for (size_t i : j.rs) {
            Replacement &r = *rs[i];
            for (const JournalStep &s : steps[i]) {
                if (before_step)
                    before_step(s.name);
                os::Status st = s.op == JournalStep::rename_new
                                    ? os::rename_replace(os::join(r.dir_, temp_name_for(s.name)),
                                                         os::join(r.dir_, s.name))
                                    : os::remove_file(os::join(r.dir_, s.name));
                if (!st) {
                    swap_failure[i] = st;
                    if (j.failure.ok())
                        j.failure = st;
                    break;
                }
            }
        }
    }

    /* 5. The swaps durable, then the journals go, durably too, before
     * the locks are let go (replace.h, the order of durability). */
    auto swapped = [](const Journal &j) { return j.failure.ok(); };
    auto flushed = [](Journal &j, const os::Status &st) {
        if (!st) {
            j.failure = st;
            j.flush_failed = true;
        }
    };
    flush_folders(swapped, flushed);
    for (Journal &j : js)
        if (j.live && swapped(j)) {
            if (os::Status st = os::remove_file(j.name()); !st)
                j.failure = st;
            else
                j.removed = true;
        }
    flush_folders(swapped, flushed);

    /* 6. A journal whose swap failed gets one more go, as recovery would
     * carry it out, while the locks are still ours; else the next
     * recovery does it.  A flush that failed gets none: one that succeeds
     * after it does not show that what the failed one covered is on the
     * disk (Linux reports a failed write-back once, and may have dropped
     * what it was writing), and the renames or the journal's removal it
     * covered cannot be made again.  Its replacements fail: after the
     * first flush the journal is still there, and recovery finishes from
     * it should the renames not have reached the disk; after the last one
     * the steps are done and the journal is gone, and the new files stand
     * unconfirmed.  Every family of a journal that is left fails with it:
     * until the journal is gone, a recovery may carry out its steps
     * again. */
    for (Journal &j : js) {
        if (!j.live || swapped(j))
            continue;
        auto each = [&](const Outcome &o) {
            for (size_t i : j.rs)
                out[i] = {swap_failure[i].ok() ? o.st : swap_failure[i], o.left_to_recovery,
                          o.in_place};
        };
        if (j.removed) {
            each({j.failure, false, true});
            continue;
        }
        if (j.flush_failed) {
            each({j.failure, true});
            continue;
        }
        std::vector<JournalStep> all_steps;
        for (size_t i : j.rs) {
            if (before_step)
                for (const JournalStep &s : steps[i])
                    before_step(s.name);
            all_steps.insert(all_steps.end(), steps[i].begin(), steps[i].end());
        }
        bool removed = false;
        if (!complete_steps(j.dir, journal_name_for(j.base), all_steps, &removed).ok())
            each({j.failure, !removed, removed});
    }
    return out;
}

void Replacement::release_together(const std::vector<Replacement *> &rs)
{
    std::vector<os::FamilyLock *> locks;
    for (Replacement *r : rs) {
        r->discard_new();
        locks.push_back(&r->lock_);
    }
    os::FamilyLock::release_together(locks);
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
