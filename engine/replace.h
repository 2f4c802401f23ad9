/*
 * engine/replace.h - replacing a table family in its folder, crash-safe,
 * and the one recovery of a replacement that did not finish (internal).
 *
 * The copy (DbiCopyTable, into the destination folder) and the pack
 * (DbiDoRestructure, in place) both end the same way: new members are
 * written beside the old family and swapped in, so that whatever happens
 * the folder holds the old family or the new one.  A Replacement does it:
 *
 *  1. begin: take the family's lock (below) and keep it to the end; then
 *     put right what an earlier replacement of the family left (recovery).
 *  2. add: each new member is written as "<member>.pdxkeep-new".
 *  3. commit: the journal is written under its .tmp name, and every
 *     temporary and the .tmp journal are flushed (the flushes started
 *     together, then waited for) and the folder flushed; the journal is
 *     renamed to its final name and the folder flushed; the temporaries are renamed over their
 *     members (the .DB last), members that the new family no longer has
 *     are removed, the folder is flushed, and the journal removed and the
 *     folder flushed again.
 *  Until the journal is durable a failure or a crash leaves the old family
 *  and some temporaries, which go (now, or at the next recovery).  From
 *  then on the replacement is finished, by its owner or by the next
 *  recovery, which completes the journal's steps; each is safe to repeat.
 *
 * Names in the folder, for table base B (as its .DB is spelled) and a
 * member M (say "B.PX"):
 *   M.pdxkeep-new              the new contents of M, before the swap
 *   B.pdxkeep-journal          the journal of the swap (of a group's swap in
 *                              that folder, when B is its first table)
 *   B.pdxkeep-journal.tmp      the journal while it is written
 * and, once for the whole folder:
 *   .pdxkeep-lock              the lock file of every family of the folder
 *   FOLD(B).pdxkeep-lock       a family's own lock file (FOLD = os::fold_name),
 *                              only where the platform lacks the folder's
 * None of the suffixes is an extension of a table family or matches
 * "*.DB", so a table list or a family never takes them for table files;
 * the folder's lock file has an empty base, so it is no table's member
 * and no family's.  A name is taken as one of these only when what comes
 * before the suffix is a member name of a table (or the base, for journal
 * and lock): "notes.txt.pdxkeep-new" is nobody's and is never touched.
 *
 * The lock.  Every journal and temporary belongs to a replacement that
 * holds its family's lock from before its first temporary until after
 * its journal is gone; the system lets go of it when the owner dies.
 * Recovery acts on a family only while it holds that lock itself, so it
 * never touches the files of a replacement whose owner is alive, and no
 * replacement can start while it works.  Two replacements of one family
 * exclude each other, in two programs or in one: the second finds the
 * lock held and is busy (DBIERR_LOCKED).  The lock is the folded base's,
 * so that two spellings of one table (on Windows one file) share it; on
 * a case-sensitive file system two tables whose names differ only in
 * case share it too, which costs no more than a busy answer.
 * A family's lock is a byte of the folder's lock file, held exclusive
 * (os::FamilyLock: open file description locks on POSIX, LockFileEx on
 * Windows), at an offset that a fixed hash of the folded base gives: a
 * collision of two bases is a busy answer, as for case twins.  The file
 * is opened once for all the families a program holds in the folder (a
 * copy group holds hundreds), so a lock costs one lock call, where a lock
 * file of each family cost a create and an unlink: two changes of the
 * folder and an inode each, a scan of the folder each under Wine, and a
 * good part of what a backup of many small tables cost.  A copy group lets
 * go of its families' locks together, lowest byte first
 * (Replacement::release_together, os::FamilyLock::release_together: Linux
 * finds a byte let go by a walk from the lowest one the open holds), once
 * every journal of the group is gone, as one at a time.  The last holder
 * to let go removes the file (os/file.h says how without a race with a
 * taker), so that it is there only while a replacement is at work, as the
 * families' files were; one left by holders that died is held by nobody
 * and goes at the next folder's recovery.  Where the platform has no such
 * locks (POSIX without F_OFD_SETLK) each family takes its own lock file,
 * as before; a family's own lock file left by a program of before is
 * removed by the next replacement or recovery of the family.  Programs of
 * before, which take the families' own files, and programs of now, which
 * take the folder's, do not exclude each other: one folder is not to be
 * worked on by both at once.
 *
 * The journal's layout, and why its constants are what they are:
 * engine/journal.h.
 * The journal is written under its .tmp name and flushed together with
 * the temporaries, then renamed to its final name and the folder flushed:
 * a journal under its final name is always whole, and names only
 * temporaries whose data were on the disk before it had that name.  A
 * .tmp journal never counts (recovery removes it with the temporaries),
 * so it may reach the disk before, with or after them; flushing it in
 * their batch costs one commit of the file system's log instead of two.
 * Which members are renamed is whatever the caller added: the pack adds
 * what the format code wrote, so a member kind that the pack learns to
 * rewrite needs nothing here.
 *
 * The order of durability, and why each of the four folder flushes
 * stays (POSIX orders no two changes of a folder until an fsync of it
 * returns; Linux file systems that do order them are not all of them):
 *  1. the members' data and the .tmp journal, flushed (the data first:
 *     a rename may reach the disk before the data it names otherwise),
 *     then their names, with a flush of the folder (a file's flush makes
 *     its data durable, not its name): recovery takes a temporary that
 *     its journal names and that is gone for one renamed already, so the
 *     journal's name must never reach the disk without the temporaries';
 *  2. the journal's final name, durable before any member is renamed:
 *     a crash must not keep a rename without the journal that finishes
 *     the others.  The journal is not written in place under its final
 *     name: written before the members' flushes, the system may write it
 *     back before their data; written after them, its own flush is a
 *     commit of its own again; and a torn journal under the final name
 *     could not be told from one damaged after the swap began, which
 *     must block its table;
 *  3. the renames and removals, durable before the journal goes: else a
 *     crash could keep the journal's removal and lose a rename;
 *  4. the journal's removal, durable before the lock is let go: a journal
 *     that came back after a crash would otherwise rename a later
 *     replacement's temporaries, or remove members made since.
 * A flush that failed is not tried again and taken as done when a second
 * one succeeds: on Linux a failed write-back is reported once, and what
 * it was writing may be dropped while the next fsync returns success.  A
 * failure of a flush before the journal's name is durable gives the old
 * family; one after the swap fails the replacement and leaves its journal
 * (where it is still there) to the next recovery.
 * The tests hold this order to the power-cut model of the file layer
 * (os/fault_injection.h), which keeps of a folder only what these flushes
 * made durable.
 * A destination without an older copy still takes the journal: without
 * it a crash between the renames would leave members without a .DB,
 * which recovery cannot tell from files of somebody else's, and which a
 * later copy without overwrite would take for a table there.
 * Several replacements committed together (commit_together, the copy
 * groups of engine/copy.h) keep this order each, with every flush shared:
 * all their files flushed as one (os::flush_together), then each folder
 * flushed once before the journals are named, once after, once after the
 * swaps and once after the journals go.  However flush_together makes
 * its flushes (one syncfs on Linux, each file's on Windows), it returns
 * only once every file's flush has returned, and fails if any failed:
 * step 1 is whole before step 2 begins.
 *
 * The journal of a group.  The replacements of one folder in such a
 * commit write ONE journal for all of them (engine/journal.h, version 3:
 * each family's base and its steps; several journals where its bounds
 * need), named after its first family, "B1.pdxkeep-journal", so that the
 * rule above on whose a name is still holds.  One journal's create,
 * rename and removal then serve up to journal_max_families tables instead
 * of three operations on names per table.  The order of durability is
 * the same for every family of it, with fewer calls: a family's data and
 * its journal's .tmp are flushed together (1), its journal's name is made
 * durable before any of its renames (2: one name now stands for all the
 * families of the journal, and it is durable before the first of their
 * renames), its renames, the .DB of each family last, are durable before
 * the journal goes (3: one flush of the folder after the last rename of
 * the last family), and the removal is durable before any of the locks
 * is let go (4).  What a journal of one family promised, the group's
 * promises for each of its families, since the same four flushes stand
 * between the same steps of each.
 * A swap that fails for one family stops that family; the others of its
 * journal go on, and the journal is carried out once more, whole; every
 * family of a journal that is left fails with it (a recovery may carry
 * out its steps again until it is gone).
 * Recovery of a group journal:
 *  - it is carried out only while recovery holds the lock of EVERY
 *    family it names (else busy): its owner held them all, and a later
 *    replacement of one of its families must never have its temporaries
 *    renamed, or its new members removed, by it;
 *  - a family with temporaries and no journal of its own may be one of a
 *    group's: before they are taken for leftovers, the folder's journals
 *    (os::list_names_with_extension: one look at the folder) are read for
 *    a group journal that names the family, and that one is carried out.
 *    One that cannot be read and may be a group's blocks such a family
 *    (and names the journal); a journal of one table that cannot be read
 *    blocks only its own;
 *  - a family whose part of a group journal is done has nothing of ours
 *    beside it while the journal (waiting for another family) is still
 *    there after a crash.  A replacement of it that began without looking
 *    would write new temporaries, and a later recovery of the group
 *    journal would rename them in, or redo its removals over members made
 *    since.  So Replacement::begin, under the family's lock, always looks
 *    for a group journal that names the family, and carries it out first:
 *    one look at the folder per replacement (from the kept names of the
 *    file layer, no call at all, on POSIX and on NTFS; elsewhere on
 *    Win32 FindFirstFile of "*.pdxkeep-journal").  Those names are
 *    taken under the family's lock, from a listing that shows every
 *    journal another program made before it (the folder's times moved
 *    with it) and every one this process made since: a journal that
 *    names the family is made only by a holder of its lock.  A
 *    recovery that does not replace (recover_family with nothing of the
 *    family there) does not look: the family's files are whole.
 * A replacement alone (pack, restore, repair, a copy outside a group)
 * writes a journal of one family, version 2 as before, which a pdxkeep
 * from before group journals also carries out.
 * The folder's lock file is made by the first holder and removed by the
 * last rather than kept: kept, every backup folder would have one for
 * good.  Its create and unlink are no part of the order above: nothing
 * recovery reads depends on them, and a lock file that a crash brings
 * back or loses is only an empty file, or none, that nobody holds.
 */
#ifndef PDXKEEP_ENGINE_REPLACE_H
#define PDXKEEP_ENGINE_REPLACE_H

#include "engine/dbi.h"
#include "engine/journal.h"
#include "os/file.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine {

constexpr const char *temp_suffix = ".pdxkeep-new";
constexpr const char *journal_suffix = ".pdxkeep-journal";
constexpr const char *journal_tmp_suffix = ".pdxkeep-journal.tmp";
constexpr const char *lock_suffix = ".pdxkeep-lock";

/* "Customer.DB" -> "Customer.DB.pdxkeep-new" */
std::string temp_name_for(const std::string &member_name);
/* "Customer" -> "Customer.pdxkeep-journal" */
std::string journal_name_for(const std::string &table_base);
/* "Customer" -> "CUSTOMER.pdxkeep-lock": a family's own lock file, where
 * the platform has no folder's lock file (and as programs of before made
 * them, for recovery to remove) */
std::string lock_name_for(const std::string &table_base);
/* The folder's lock file, that every family's lock is a byte of. */
constexpr const char *folder_lock_name = ".pdxkeep-lock";

/* The family's lock, as a replacement takes it (the lock, above):
 * Err::busy when somebody holds it, in this process too.  Held until
 * *lock is let go; one lock object per family, however many families of
 * one folder a caller holds (they share one open of the folder's file). */
os::Status take_family_lock(os::FamilyLock *lock, const std::string &dir, const std::string &base);
/* Whether somebody holds the family's lock: a look that creates nothing. */
bool family_lock_held(const std::string &dir, const std::string &base);
/* "its lock in DIR/.pdxkeep-lock is held", for the texts of a busy family. */
std::string family_lock_words(const std::string &dir, const std::string &base);

/* What recovery did with one family. */
struct FamilyRecovery {
    enum class State {
        clean,      /* nothing of an earlier replacement there */
        done,       /* completed from its journal, or its leftovers removed */
        busy,       /* its owner is at work (the lock is held) */
        blocked,    /* left alone: a damaged journal, or a non-file where one
                       of our files would be; text says which, naming the table */
    };
    State state = State::clean;
    DBIResult result = DBIERR_NONE;   /* for busy and blocked, and for a failed step */
    std::string text;
    /* done: the family's lock file was left by an owner that died (POSIX
     * keeps it), and has been removed under the lock */
    bool lock_removed = false;
    bool ok() const { return result == DBIERR_NONE; }
};

/* Recovery of table `base` in dir: takes the family's lock (busy if it is
 * held), completes or undoes an earlier replacement, lets the lock go.  A
 * family's own lock file that nobody holds (its owner died) is removed the
 * same way: taken, then let go, which unlinks it; one that is held stays.
 * The folder's lock file is left to recover_folder_families.
 * family_names: list_family_names(dir, base) if the caller has it, else
 * null. */
FamilyRecovery recover_family(const std::string &dir, const std::string &base,
                              const std::vector<std::string> *family_names = nullptr);

/* Every family of dir that has our files; a family whose owner is at work
 * is left to it, a blocked one is reported (and blocks only itself). */
struct FolderRecovery {
    os::Status listing;                     /* the folder could not be listed */
    unsigned completed = 0, removed = 0;
    unsigned locks_removed = 0;             /* lock files left by owners that died: the
                                               families' own, and the folder's when
                                               nobody holds a family in it */
    std::vector<FamilyRecovery> problems;   /* blocked or failed families */
};
FolderRecovery recover_folder_families(const std::string &dir);

/* For `pdxtool verify`: an unfinished replacement beside the table, seen
 * without changing anything. */
struct FamilyLook {
    bool owner_at_work = false;         /* the lock is held */
    std::string journal;                /* the journal's name, if there is one: the
                                           family's own, or, for temporaries without
                                           one, a group journal of the folder that
                                           names the family (or may: one that cannot
                                           be read) */
    std::vector<std::string> group;     /* that group journal's families */
    std::string journal_tmp;            /* the .tmp journal's, if there is one */
    std::vector<std::string> leftovers; /* temporaries without a journal */
    std::vector<std::string> temporaries; /* every temporary, with a journal or not */
    std::vector<std::string> not_files; /* folders etc. named like our files */
    std::string stale_lock;             /* the family's own lock file, held by nobody
                                           (POSIX, after a crash) */
};
/* family_names: list_family_names(dir, base) if the caller has it, else
 * null.  The folder's lock file is looked at unless look_at_lock is false
 * (the check of a copy that this process has just put in place, where a
 * look per table would cost a name lookup each, a scan of the folder
 * under Wine when the file is gone); a family's own lock file only when
 * it is among the names. */
os::Status look_at_family(const std::string &dir, const std::string &base, FamilyLook *out,
                          const std::vector<std::string> *family_names = nullptr,
                          bool look_at_lock = true);

/* The journal `journal` (a name in dir) of table `base` read and checked
 * as recovery checks it, without changing anything: "" when recovery can
 * carry it out (*steps then its steps), else why not, in words that
 * follow the journal's path ("is damaged: its check sum does not match",
 * "names files of another table (U.DB)", "cannot be read: ...").
 * family_names: the family's names as list_family_names gives them. */
std::string journal_problem(const std::string &dir, const std::string &base,
                            const std::string &journal,
                            const std::vector<std::string> &family_names,
                            std::vector<JournalStep> *steps);

/* For a set-aside of journal `journal` (a name in dir): the families
 * whose temporaries go with it, as the folder spells them, its namesake
 * first: the namesake alone for a journal of one family; every family of
 * a group journal; for one that cannot be read and may be a group's,
 * also every family of the folder with temporaries and no journal of
 * its own, which it blocks.  folder_names: every name in dir. */
std::vector<std::string> families_of_journal(const std::string &dir, const std::string &journal,
                                             const std::vector<std::string> &folder_names);
/* The temporaries of table base among a folder's names. */
std::vector<std::string> temporaries_of(const std::vector<std::string> &folder_names,
                                        const std::string &base);

/* A reader of a family's files in this process that a replacement or a
 * recovery of the family (anything that takes its lock, here) waits for:
 * the check of a copy in place on the copy checker's thread (engine/copy.h),
 * made after the copy's lock is let go, so that no later copy of the
 * same destination renames its files over the ones being checked.  Held
 * from when the check is planned until it is done; the family is its
 * folder as spelled (without separators at its end) and its folded base.
 * Made and let go on any thread. */
class FamilyReader {
public:
    FamilyReader(const std::string &dir, const std::string &base);
    ~FamilyReader();
    FamilyReader(const FamilyReader &) = delete;
    FamilyReader &operator=(const FamilyReader &) = delete;

private:
    std::string key_;
};

/* One replacement of a family (see above).  Not copyable; the destructor
 * removes the temporaries of one that was not committed, and lets go of
 * the lock. */
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    /* Takes the lock (DBIERR_LOCKED when held) and recovers the family.
     * *family_names (if given) gets list_family_names(dir, base) after. */
    FamilyRecovery begin(const std::string &dir, const std::string &base,
                         std::vector<std::string> *family_names = nullptr);

    /* A new member named `member` (as it will be in the folder; its base
     * is the table's): "<member>.pdxkeep-new" created and open for
     * writing, with the attributes of the file at `like` when not empty
     * (os::File::keep_attributes_of: never through a symbolic link), and
     * else, or when `like` is a link, the permissions of the open file
     * `fresh` when given (a copy's source member).  *file stays valid
     * until commit or discard. */
    os::Status add(const std::string &member, const std::string &like, os::File **file,
                   const os::File *fresh = nullptr);
    /* A member of the old family that the new one does not have. */
    void remove_old(const std::string &member);
    /* The temporaries go and the planned removals are forgotten; nothing
     * else changes (to start over). */
    void discard_new();

    struct Outcome {
        os::Status st;
        /* The journal was durable when the failure came: the next
         * recovery finishes the swap (st says what failed). */
        bool left_to_recovery = false;
        /* Every step was carried out and the journal removed, but the
         * flush of the folder after them failed (st): the new members
         * stand and nothing is left for a recovery; only the disk has not
         * confirmed the last changes of its folder. */
        bool in_place = false;
    };
    /* Called just before each step of the swap, with the member's name:
     * the rename over it, or its removal.  The pack and the restore close
     * their own handles of the old member there (Windows renames over, or
     * removes, no file that is open without delete sharing). */
    using BeforeStep = std::function<void(const std::string &member)>;
    Outcome commit(const BeforeStep &before_step = {});
    /* The commit of several replacements at once (their folders may
     * differ), each in the order of durability above but every flush
     * shared: the files of all flushed together, one journal for those of
     * one folder (the journal of a group, above), and one flush of each
     * folder after the journals are named, after the swaps and after the
     * journals go.  outcomes[i] is rs[i]'s; commit() is this for one. */
    static std::vector<Outcome> commit_together(const std::vector<Replacement *> &rs,
                                                const BeforeStep &before_step = {});

    /* Lets go of the locks of several replacements that are committed
     * or discarded, cheaper than one at a time (os::FamilyLock::
     * release_together). */
    static void release_together(const std::vector<Replacement *> &rs);

    const std::string &dir() const { return dir_; }
    const std::string &base() const { return base_; }

    /* What a commit that failed leaves, in words that follow
     * os::describe(o.st, ...): "; the pack is finished from its journal
     * when the table is next opened" (job "pack", finisher "when the table
     * is next opened"), the words for a replacement in place whose last
     * flush failed, or "" when the old family stands. */
    static std::string left_text(const Outcome &o, const char *job, const std::string &finisher);

private:
    std::vector<JournalStep> planned_steps() const;
    struct New {
        std::string member;
        os::File file;
    };
    std::string dir_, base_;
    os::FamilyLock lock_;
    std::vector<std::unique_ptr<New>> new_;
    std::vector<std::string> remove_;
};

} // namespace engine

#endif
