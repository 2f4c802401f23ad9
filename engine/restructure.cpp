/*
 * engine/restructure.cpp - DbiDoRestructure: packing a table in place,
 * crash-safe.  The order of the steps and why each is safe: table_pack.h.
 */
#include "engine/internal.h"
#include "engine/recovery.h"
#include "engine/table_pack.h"

#include "engine/swap_journal.h"
#include "paradox/family.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace engine {

namespace {

using paradox::MemberKind;

/* Room left over beyond the new files: the journal and the folder's own
 * bookkeeping. */
constexpr uint64_t free_space_margin = journal_max_size + (uint64_t(1) << 20);

struct Held {
    paradox::FamilyMember member;
    std::string path;
    std::shared_ptr<os::File> file;
    bool replaced = false;          /* a new version is written: .DB, .PX, .X */
};

struct NewFile {
    std::string final_name;         /* the member it replaces, as in the folder */
    std::string temp_name;
    std::string temp_path;
    os::File file;
};

DBIResult result_of(paradox::PackRefusal r)
{
    switch (r) {
    case paradox::PackRefusal::none: return DBIERR_NONE;
    case paradox::PackRefusal::damaged: return DBIERR_CORRUPT;
    case paradox::PackRefusal::encrypted: return DBIERR_ENCRYPTED;
    case paradox::PackRefusal::write_protected: return DBIERR_WRITEPROTECTED;
    case paradox::PackRefusal::needs_rebuild: return DBIERR_NEEDSREBUILD;
    case paradox::PackRefusal::index_unsupported: return DBIERR_INDEXUNSUPPORTED;
    case paradox::PackRefusal::too_large: return DBIERR_INDEXUNSUPPORTED;
    }
    return DBIERR_CORRUPT;
}

DBIResult result_of(const os::Status &st)
{
    switch (st.err) {
    case os::Err::ok: return DBIERR_NONE;
    case os::Err::busy: return DBIERR_LOCKED;
    case os::Err::access: return DBIERR_NOACCESS;
    case os::Err::disk_full: return DBIERR_DISKFULL;
    case os::Err::not_found: return DBIERR_NOSUCHTABLE;
    case os::Err::path_too_long: return DBIERR_PATHTOOLONG;
    default: return DBIERR_IO;
    }
}

bool table_reads(MemberKind k)
{
    return k == MemberKind::px || k == MemberKind::mb || k == MemberKind::x ||
           k == MemberKind::xg || k == MemberKind::y || k == MemberKind::yg;
}

bool is_replaced(MemberKind k)
{
    return k == MemberKind::db || k == MemberKind::px || k == MemberKind::x || k == MemberKind::xg;
}

/* A flush on a thread of its own.  wait() before the file is used for
 * anything but reading, and always before it is closed. */
class BackgroundFlush {
public:
    ~BackgroundFlush() { wait(); }
    void start(os::File *f)
    {
        file_ = f;
        /* A thread the system will not start (out of threads or memory)
         * costs only the overlap: the flush is done here instead. */
        try {
            thread_ = std::thread([this] { status_ = file_->flush(); });
        } catch (const std::exception &) {
            status_ = file_->flush();
        }
    }
    os::Status wait()
    {
        if (thread_.joinable())
            thread_.join();
        return status_;
    }

private:
    os::File *file_ = nullptr;
    std::thread thread_;
    os::Status status_;
};

class Pack {
public:
    Pack(const std::string &db_path, const paradox::PackOptions &opt)
        : db_path_(db_path), opt_(opt) {}
    PackReport run();

private:
    PackReport fail(DBIResult r, std::string text)
    {
        remove_temporaries();
        rep_.result = r;
        rep_.text = std::move(text);
        return rep_;
    }
    PackReport fail_io(const os::Status &st, const char *what)
    {
        return fail(result_of(st), os::describe(st, what));
    }
    /* A failure of the table reader: an I/O error if a read failed, else
     * the table's content. */
    PackReport fail_read(const paradox::Error &e, DBIResult content_result)
    {
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        return fail(content_result, e.message());
    }
    PackReport fail_pack(const paradox::PackStatus &ps, DBIResult content_result)
    {
        if (!ps.io.ok())
            return fail_io(ps.io, "write");
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        return fail(content_result, ps.message());
    }
    void remove_temporaries();
    PackReport open_family();
    PackReport write_and_check();
    PackReport swap();

    std::string db_path_, dir_, base_;
    paradox::PackOptions opt_;
    PackReport rep_;
    std::vector<Held> held_;
    std::vector<os::File> lock_files_;  /* the folder's lock files, held to the end */
    std::vector<NewFile> new_;
    BackgroundFlush db_flush_;          /* of new_[0]; waited for before new_ changes */
    std::shared_ptr<os::Status> read_failure_ = std::make_shared<os::Status>();
    paradox::Table table_;
    paradox::PackPlan plan_;
};

void Pack::remove_temporaries()
{
    db_flush_.wait();
    bool any = false;
    for (NewFile &n : new_) {
        n.file.close();
        os::remove_file(n.temp_path); /* if this fails, the next recovery does it */
        any = true;
    }
    new_.clear();
    if (any)
        os::flush_dir(dir_);
}

PackReport Pack::open_family()
{
    std::vector<std::string> names;
    if (os::Status st = os::list_file_names(dir_.empty() ? std::string(".") : dir_, &names); !st)
        return fail_io(st, "list");
    std::vector<paradox::FamilyMember> members = paradox::family_members(names, base_);
    if (members.empty() || members[0].kind != MemberKind::db)
        return fail(DBIERR_NOSUCHTABLE, db_path_ + ": no such table");
    std::string lock;
    if (lock_file_held(dir_, names, base_, &lock, &lock_files_))
        return fail(DBIERR_LOCKED, os::join(dir_, lock) + ": held by another program");

    /* Every member exclusively, for the whole pack: nobody else reads a
     * table that is being rewritten, or writes one that is being read.
     * The members that get a new version are opened for writing too, so
     * that a read-only file is found now and not at the swap. */
    for (const paradox::FamilyMember &m : members) {
        Held h;
        h.member = m;
        h.path = os::join(dir_, m.file_name);
        h.replaced = is_replaced(m.kind);
        h.file = std::make_shared<os::File>();
        os::Status st = h.file->open(h.path, h.replaced ? os::Mode::read_write : os::Mode::read,
                                     os::Share::exclusive);
        if (!st) {
            if (st.err == os::Err::busy)
                return fail(DBIERR_LOCKED, h.path + ": in use by another program");
            return fail_io(st, "open");
        }
        held_.push_back(std::move(h));
    }

    std::vector<paradox::FileSource> sources;
    for (const Held &h : held_)
        if (h.member.kind == MemberKind::db || table_reads(h.member.kind))
            sources.push_back({h.path, paradox::reader_over(h.file, read_failure_)});
    if (std::optional<paradox::Error> e = table_.open_sources(std::move(sources)))
        return fail_read(*e, DBIERR_CORRUPT);
    rep_.blocks_before = rep_.blocks_after = table_.header().blocks_file;
    return rep_;
}

PackReport Pack::write_and_check()
{
    paradox::PackCheck c = paradox::check_packable(table_);
    if (!c.ok())
        return !read_failure_->ok() ? fail_io(*read_failure_, "read")
                                    : fail(result_of(c.refusal), c.text);
    if (c = paradox::plan_pack(table_, &plan_); !c.ok())
        return fail(result_of(c.refusal), c.text);

    uint64_t avail = 0;
    if (os::Status st = os::free_space(dir_.empty() ? std::string(".") : dir_, &avail); !st)
        return fail_io(st, "free space of");
    uint64_t need = plan_.bytes_to_write() + free_space_margin;
    if (avail < need)
        return fail(DBIERR_DISKFULL, "not enough free space beside " + db_path_ + ": " +
                                         std::to_string(need) + " bytes needed, " +
                                         std::to_string(avail) + " free");

    /* The new members, .DB first, then .PX and each .X in the table's order. */
    auto add_new = [&](const Held &h) -> os::Status {
        NewFile n;
        n.final_name = h.member.file_name;
        n.temp_name = temp_name_for(h.member.file_name);
        n.temp_path = os::join(dir_, n.temp_name);
        os::Status st = n.file.open(n.temp_path, os::Mode::create_always, os::Share::exclusive);
        new_.push_back(std::move(n));
        return st;
    };
    paradox::PackTargets targets;
    const Held *px_held = nullptr;
    for (const Held &h : held_)
        if (h.member.kind == MemberKind::px)
            px_held = &h;
    if (os::Status st = add_new(held_[0]); !st)
        return fail_io(st, "create");
    if (plan_.keyed) {
        if (os::Status st = add_new(*px_held); !st)
            return fail_io(st, "create");
    }
    for (paradox::SecondaryIndex &s : table_.secondary_indexes()) {
        const Held *xh = nullptr;
        for (const Held &h : held_)
            if (h.path == s.x_member.file_name)
                xh = &h;
        if (!xh)
            return fail(DBIERR_IO, s.x_member.file_name + ": not among the files held");
        if (os::Status st = add_new(*xh); !st)
            return fail_io(st, "create");
        targets.x_sources.push_back(paradox::reader_over(xh->file, read_failure_));
    }
    /* Pointers last: new_ does not move any more. */
    targets.db = &new_[0].file;
    size_t at = 1;
    if (plan_.keyed)
        targets.px = &new_[at++].file;
    for (; at < new_.size(); at++)
        targets.x.push_back(&new_[at].file);

    /* The new .DB, by far the largest file, goes to the disk while the
     * indexes are written and everything is read back (from the cache). */
    targets.on_db_written = [&] { db_flush_.start(&new_[0].file); };
    paradox::PackDigest digest;
    paradox::PackStatus ps = paradox::write_packed(table_, plan_, targets, &digest, opt_);
    if (!ps.ok()) {
        db_flush_.wait();
        return fail_pack(ps, ps.error && ps.error->check == "x-key-unknown"
                                 ? DBIERR_INDEXUNSUPPORTED
                                 : DBIERR_CORRUPT);
    }
    for (size_t i = 1; i < new_.size(); i++)
        if (os::Status st = new_[i].file.flush(); !st) {
            db_flush_.wait();
            return fail_io(st, "flush");
        }

    /* Read the new members back as a table of their own, beside the
     * untouched .MB and .Y files, under the names they will have. */
    std::vector<paradox::FileSource> sources;
    std::shared_ptr<os::Status> new_failure = std::make_shared<os::Status>();
    std::vector<std::shared_ptr<os::File>> keep;
    for (NewFile &n : new_) {
        /* A second handle would be refused by the exclusive open; share
         * the one that wrote the file. */
        std::shared_ptr<os::File> alias(std::shared_ptr<os::File>(), &n.file);
        sources.push_back({os::join(dir_, n.final_name), paradox::reader_over(alias, new_failure)});
    }
    for (const Held &h : held_)
        if (h.member.kind == MemberKind::mb || h.member.kind == MemberKind::y ||
            h.member.kind == MemberKind::yg)
            sources.push_back({h.path, paradox::reader_over(h.file, read_failure_)});
    paradox::Table packed;
    if (std::optional<paradox::Error> e = packed.open_sources(std::move(sources))) {
        if (!new_failure->ok())
            return fail_io(*new_failure, "read back");
        return fail_read(*e, DBIERR_IO);
    }
    paradox::PackStatus cs = paradox::check_packed(packed, table_, plan_, digest);
    if (os::Status st = db_flush_.wait(); !st)
        return fail_io(st, "flush");
    if (!cs.ok()) {
        if (!new_failure->ok())
            return fail_io(*new_failure, "read back");
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        /* The new files do not read back as the old: nothing is swapped. */
        return fail(DBIERR_IO, "the packed table did not read back unchanged: " + cs.message());
    }
    return rep_;
}

PackReport Pack::swap()
{
    std::vector<SwapRename> renames;
    /* The .DB last: while the indexes are swapped, the old .DB is still
     * held, so no program can open the table half swapped. */
    for (size_t i = new_.size(); i-- > 0;)
        renames.push_back({new_[i].temp_name, new_[i].final_name});
    for (NewFile &n : new_)
        n.file.close(); /* Windows renames no file that is open without delete sharing */
    if (os::Status st = write_journal(dir_, base_, renames); !st) {
        /* No rename has happened.  Without a journal the temporaries go;
         * a journal that cannot be removed may be whole, and then the
         * temporaries it names must stay for recovery to finish with. */
        if (os::Status rm = os::remove_file(os::join(dir_, journal_name_for(base_))); !rm) {
            new_.clear();
            rep_.result = result_of(st);
            rep_.text = os::describe(st, "write the journal beside") +
                        "; the pack is finished from its journal when the folder is next opened";
            rep_.left_to_recovery = true;
            return rep_;
        }
        return fail_io(st, "write the journal beside");
    }
    new_.clear(); /* from here on the temporaries are the table's new members */

    for (const SwapRename &r : renames) {
        /* Windows does not rename over a file that is open anywhere, this
         * process included, unless it was opened with delete sharing, which
         * an exclusive open does not give.  So each old member is closed
         * just before its new version takes its place; the other members,
         * and the .DB until the very last rename, stay held, so another
         * program that opens the table (the .DB first) is kept out until
         * the whole family is new.  On POSIX the close is not needed but
         * does no harm. */
        for (Held &h : held_)
            if (h.replaced && h.member.file_name == r.final_name)
                h.file->close();
        os::Status st = os::rename_replace(os::join(dir_, r.temp_name), os::join(dir_, r.final_name));
        if (!st) {
            rep_.result = result_of(st);
            rep_.text = os::describe(st, "rename") +
                        "; the pack is finished from its journal when the folder is next opened";
            rep_.left_to_recovery = true;
            return rep_;
        }
    }
    if (os::Status st = complete_swap(dir_, journal_name_for(base_), {}); !st) {
        /* Every member is new; only the journal is left, which the next
         * recovery removes.  The table is packed. */
        rep_.text = os::describe(st, "remove the journal beside");
    }
    rep_.blocks_after = plan_.blocks_after;
    return rep_;
}

PackReport Pack::run()
{
    dir_ = os::dir_part(db_path_);
    std::string file = os::file_part(db_path_);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || !paradox::iequals(file.substr(dot + 1), "DB"))
        return fail(DBIERR_INVALIDPARAM, db_path_ + ": not a .DB file name");
    base_ = file.substr(0, dot);

    RecoveryReport rr = recover_swaps(dir_);
    if (!rr.problems.empty())
        return fail(result_of(rr.first_failure) == DBIERR_NOSUCHTABLE ? DBIERR_IO
                                                                      : result_of(rr.first_failure),
                    rr.problems.front());

    if (open_family().result != DBIERR_NONE)
        return rep_;
    if (write_and_check().result != DBIERR_NONE)
        return rep_;
    swap();
    for (Held &h : held_)
        h.file->close();
    lock_files_.clear(); /* the table is free again: so are the lock files */
    if (rep_.result == DBIERR_NONE && rep_.text.empty())
        rep_.text = "packed";
    return rep_;
}

} // namespace

PackReport pack_table_file(const std::string &db_path, const paradox::PackOptions &opt)
{
    Pack p(db_path, opt);
    return p.run();
}

} // namespace engine

/* ---- DbiDoRestructure ---------------------------------------------------- */

using namespace engine;

static bool is_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

/* The one descriptor the engine takes: every field zero but szTblName,
 * szTblType and bPack (true).  Field by field: the padding between them
 * (after the 16-bit counts, before the pointers) is no field, and a
 * caller that filled the fields one by one may leave anything there. */
static bool is_pack_only(const CRTblDesc &d)
{
    return d.bPack != 0 && is_zero(d.szErrTblName, sizeof d.szErrTblName) &&
           is_zero(d.szUserName, sizeof d.szUserName) &&
           is_zero(d.szPassword, sizeof d.szPassword) && d.bProtected == 0 &&
           d.iFldCount == 0 && !d.pecrFldOp && !d.pfldDesc && d.iIdxCount == 0 &&
           !d.pecrIdxOp && !d.pidxDesc && d.iSecRecCount == 0 && !d.pecrSecOp &&
           !d.psecDesc && d.iValChkCount == 0 && !d.pecrValChkOp && !d.pvchkDesc &&
           d.iRintCount == 0 && !d.pecrRintOp && !d.printDesc && d.iOptParams == 0 &&
           !d.pfldOptParams && !d.pOptData;
}

extern "C" DBIResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc *pTblDesc,
                                      const char *pszSaveAs, const char *pszKeyviolName,
                                      const char *pszProblemsName, BOOL16 bAnalyzeOnly)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    Database *db = find_database(hDb);
    if (!db)
        return fail(DBIERR_INVALIDHANDLE, "DbiDoRestructure: not an open database");
    if (iTblDescCount != 1 || !pTblDesc)
        return fail(DBIERR_INVALIDPARAM, "DbiDoRestructure: one table descriptor expected");
    if ((pszSaveAs && *pszSaveAs) || (pszKeyviolName && *pszKeyviolName) ||
        (pszProblemsName && *pszProblemsName) || bAnalyzeOnly || !is_pack_only(*pTblDesc))
        return fail(DBIERR_NOTSUPPORTED, "DbiDoRestructure: only a pack in place is supported");
    if (!std::memchr(pTblDesc->szTblName, 0, sizeof pTblDesc->szTblName) ||
        !std::memchr(pTblDesc->szTblType, 0, sizeof pTblDesc->szTblType))
        return fail(DBIERR_INVALIDPARAM, "DbiDoRestructure: a name without its terminating zero");
    std::string base;
    if (!table_base_name(pTblDesc->szTblName, &base) || !is_paradox_driver(pTblDesc->szTblType))
        return fail(DBIERR_INVALIDPARAM, "DbiDoRestructure: bad table name or type");

    /* pack_table_file takes every member exclusively itself, for the whole
     * pack, and completes an earlier unfinished pack of the folder first. */
    PackReport rep = pack_table_file(os::join(db->folder, base + ".DB"));
    if (rep.result != DBIERR_NONE)
        return fail(rep.result, rep.text);
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
