/*
 * engine/table_pack.cpp - packing one table in place, crash-safe
 * (pack_table_file), and DbiDoRestructure, the call that does it.  The
 * order of the steps and why each is safe: table_pack.h.
 */
#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/names.h"
#include "engine/table_open.h"
#include "engine/replace.h"
#include "engine/table_pack.h"

#include "os/progress.h"
#include "paradox/family.h"
#include "paradox/pack_threads.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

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
    bool replaced = false;          /* a new version may be written: .DB, .PX, .X, .MB */
};

struct NewFile {
    std::string final_name;         /* the member it replaces, as in the folder */
    os::File *file = nullptr;       /* the Replacement's temporary */
    MemberKind kind = MemberKind::db;
};

/* Secondary index files (.X, .Y): checked and read back side by side, one
 * index a thread (Table::set_index_threads, paradox::check_packed_indexes),
 * so each is read through a failure status of its own. */
bool read_alone(MemberKind k)
{
    return k == MemberKind::x || k == MemberKind::xg || k == MemberKind::y ||
           k == MemberKind::yg;
}

/* The failure statuses of a table's .X and .Y files, one each, and where
 * they are taken once the indexes have been read: into the status the
 * table's other files share, index by index in the table's order (its
 * .X, then its .Y), up to the first index whose check failed, which
 * leaves that status as reading the indexes one after the other would
 * have.  A status is taken only where nothing failed before it. */
class IndexFailures {
public:
    /* The status for the file `name` of the table (read_alone kinds), to
     * be taken into `into`; `into` itself for any other file. */
    std::shared_ptr<os::Status> status_for(MemberKind k, const std::string &name,
                                           const std::shared_ptr<os::Status> &into)
    {
        if (!read_alone(k))
            return into;
        files_.push_back({name, into, std::make_shared<os::Status>()});
        return files_.back().st;
    }
    static constexpr size_t every_index = ~size_t(0);
    /* The first `count` indexes of t (every_index: all of them, and then
     * any file t did not get as far as to open, in the order given). */
    void take(paradox::Table &t, size_t count = every_index) const
    {
        auto take_file = [&](const std::string &name) {
            for (const File &f : files_)
                if (f.name == name && !f.st->ok() && f.into->ok())
                    *f.into = *f.st;
        };
        const auto &secondary = t.secondary_indexes();
        for (size_t i = 0; i < secondary.size() && i < count; i++) {
            take_file(secondary[i].x.name());
            if (secondary[i].has_y)
                take_file(secondary[i].y.name());
        }
        if (count == every_index)
            for (const File &f : files_)
                take_file(f.name);
    }

private:
    struct File {
        std::string name;
        std::shared_ptr<os::Status> into, st;
    };
    std::vector<File> files_;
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
    case paradox::PackRefusal::blob_shared: return DBIERR_NOTSUPPORTED;
    }
    return DBIERR_CORRUPT;
}

bool table_reads(MemberKind k)
{
    return k == MemberKind::px || k == MemberKind::mb || k == MemberKind::x ||
           k == MemberKind::xg || k == MemberKind::y || k == MemberKind::yg;
}

/* The members a pack may write anew are opened for writing (a read-only
 * one is found now, not at the swap); the plan says which it does write. */
bool is_replaced(MemberKind k) { return paradox::pack_rewrites(k); }

/* Work on a thread of its own (a flush, a read-back), while this thread
 * goes on; done here instead when the system will not start a thread,
 * which costs only the overlap.  Started once; wait() before anything the
 * work uses is touched, and always before it is destroyed.  An exception
 * of the work comes out of wait(). */
class Background {
public:
    ~Background()
    {
        if (thread_.joinable())
            thread_.join(); /* no callback from a destructor */
    }
    void start(std::function<os::Status()> work)
    {
        work_ = std::move(work);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            run();
        }
    }
    os::Status wait()
    {
        /* The disk may keep us here for a while (a large .DB): the
         * progress callback goes on being called meanwhile, so that a
         * window stays answering. */
        if (thread_.joinable())
            os::wait_with_progress([this] {
                thread_.join();
                return os::Status{};
            });
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
        return status_;
    }
    /* The same for a caller that has failed already and wants the work
     * only ended, whatever came of it. */
    void end()
    {
        try {
            wait();
        } catch (...) {
        }
    }

private:
    void run()
    {
        try {
            status_ = work_();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    std::function<os::Status()> work_;
    std::thread thread_;
    os::Status status_;
    std::exception_ptr error_;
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
        return fail(engine::result_of(st, DBIERR_NOSUCHTABLE), os::describe(st, what));
    }
    /* A failure of the table reader: an I/O error if a read failed, else
     * the table's content. */
    PackReport fail_read(const paradox::Error &e, DBIResult content_result)
    {
        take_read_failures();
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        return fail(content_result, e.message());
    }
    PackReport fail_pack(const paradox::PackStatus &ps, DBIResult content_result)
    {
        take_read_failures();
        if (!ps.io.ok())
            return fail_io(ps.io, "write");
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        return fail(content_result, ps.message());
    }
    void remove_temporaries();
    PackReport open_family();
    PackReport write_and_check();
    void start_read_back();
    PackReport swap();

    std::string db_path_, dir_, base_;
    paradox::PackOptions opt_;
    PackReport rep_;
    Replacement replacement_;
    std::vector<Held> held_;
    std::vector<os::File> lock_files_;  /* the folder's lock files, held to the end */
    std::vector<NewFile> new_;
    std::shared_ptr<os::Status> read_failure_ = std::make_shared<os::Status>();
    /* The copies of the .X files read their originals on threads of their
     * own, each through its own status: taken into read_failure_, in the
     * table's order, once those threads and the read-back are done. */
    std::vector<std::shared_ptr<os::Status>> x_read_failures_;
    /* The original's .X and .Y, each read through a status of its own
     * (the checks read them side by side): taken into read_failure_
     * before anything looks at it, ahead of the copies' statuses, since
     * the checks read them first. */
    IndexFailures index_failures_;
    void take_read_failures()
    {
        /* Up to the index where the checks stopped, if they did: those
         * after it were not to be read. */
        index_failures_.take(table_, table_.verify_reached());
        for (const std::shared_ptr<os::Status> &f : x_read_failures_)
            if (!f->ok() && read_failure_->ok())
                *read_failure_ = *f;
    }
    paradox::Table table_;
    paradox::PackPlan plan_;
    paradox::PackDigest digest_;
    /* The new files read back as a table of their own. */
    paradox::Table packed_;
    std::shared_ptr<os::Status> new_failure_ = std::make_shared<os::Status>();
    /* The same for the read-back (check_packed_indexes): a new .X into
     * new_failure_, an untouched .Y into read_failure_. */
    IndexFailures back_failures_;
    std::optional<paradox::Error> packed_open_error_;
    bool read_back_started_ = false;
    paradox::PackStatus data_check_;
    /* Both use new_'s files and packed_: waited for before either changes. */
    Background db_flush_;               /* of new_[0] */
    Background read_back_;              /* check_packed_data of packed_ */
    /* The old .DB's cached pages dropped (held_[0]): waited for before
     * the swap closes it. */
    Background old_db_cache_;
    /* The same for the old .MB (mb_held), where a new one replaces it. */
    Background old_mb_cache_;
};

void Pack::remove_temporaries()
{
    read_back_.end();
    db_flush_.end();
    old_db_cache_.end();
    old_mb_cache_.end();
    new_.clear();
    replacement_.discard_new();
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
    /* A pack replaces the files it rewrites by renames, which would put a
     * plain file where a symbolic link was and leave the real table as it
     * is: such a table is packed where its files are. */
    for (const paradox::FamilyMember &m : members) {
        std::string path = os::join(dir_, m.file_name);
        if (is_replaced(m.kind) && os::kind_of(path) == os::Kind::link)
            return fail(DBIERR_NOTSUPPORTED,
                        path + " is a symbolic link (to " + os::link_target(path) +
                            "); pack the table in the folder that holds its files");
    }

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
            sources.push_back({h.path, paradox::reader_over(
                                           h.file, index_failures_.status_for(
                                                       h.member.kind, h.path, read_failure_))});
    if (std::optional<paradox::Error> e = table_.open_sources(std::move(sources)))
        return fail_read(*e, DBIERR_CORRUPT);
    /* Each index file through a status of its own: the checks may read
     * the indexes side by side. */
    table_.set_index_threads(paradox::file_threads(table_.secondary_indexes().size()));
    rep_.blocks_before = rep_.blocks_after = table_.header().blocks_file;
    return rep_;
}

PackReport Pack::write_and_check()
{
    /* The checks of the blocks, where the plan needs no walk of its own,
     * are made by the writing walk (one read of the table for both); what
     * it wrote of a table it refuses goes with the temporaries. */
    paradox::PackCheck c = paradox::check_and_plan(table_, &plan_, true);
    auto refused = [&](const paradox::PackCheck &c) {
        take_read_failures();
        return !read_failure_->ok() ? fail_io(*read_failure_, "read")
                                    : fail(result_of(c.refusal), c.text);
    };
    if (!c.ok())
        return refused(c);
    if (!plan_.checks_in_write && !plan_.blob_checks_in_write)
        rep_.plan = plan_;

    uint64_t avail = 0;
    if (os::Status st = os::free_space(dir_.empty() ? std::string(".") : dir_, &avail); !st)
        return fail_io(st, "free space of");
    uint64_t need = plan_.bytes_to_write() + free_space_margin;
    if (avail < need) {
        /* A table that would be refused is told so, not sent to make room. */
        if (plan_.checks_in_write || plan_.blob_checks_in_write)
            if (c = paradox::check_packable(table_); !c.ok())
                return refused(c);
        return fail(DBIERR_DISKFULL, "not enough free space beside " + db_path_ + ": " +
                                         std::to_string(need) + " bytes needed, " +
                                         std::to_string(avail) + " free");
    }

    /* The new members, .DB first, then .PX and each .X in the table's order. */
    /* Each keeps the permissions, owner and attributes of the member it
     * replaces. */
    auto add_new = [&](const Held &h) -> os::Status {
        NewFile n;
        n.final_name = h.member.file_name;
        n.kind = h.member.kind;
        os::Status st = replacement_.add(h.member.file_name, h.path, &n.file);
        new_.push_back(n);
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
        x_read_failures_.push_back(std::make_shared<os::Status>());
        targets.x_sources.push_back(paradox::reader_over(xh->file, x_read_failures_.back()));
    }
    const Held *mb_held = nullptr;
    if (plan_.mb_compacted) {
        for (const Held &h : held_)
            if (h.member.kind == MemberKind::mb)
                mb_held = &h;
        if (!mb_held)
            return fail(DBIERR_IO, db_path_ + ": the blob file is not among the files held");
        if (os::Status st = add_new(*mb_held); !st)
            return fail_io(st, "create");
    }
    /* Pointers last: new_ does not move any more. */
    targets.db = new_[0].file;
    size_t at = 1;
    if (plan_.keyed)
        targets.px = new_[at++].file;
    for (size_t i = 0; i < table_.secondary_indexes().size(); i++)
        targets.x.push_back(new_[at++].file);
    if (mb_held)
        targets.mb = new_[at++].file;

    /* The new .DB, by far the largest file, goes to the disk while the
     * indexes are written and everything is read back (from the cache);
     * the read-back of all but the .X files runs while their hints are
     * set. */
    targets.on_db_written = [&] {
        os::File *f = new_[0].file;
        db_flush_.start([f] { return f->flush(); });
        /* Nothing reads the old .DB after its walk.  Its pages in the
         * cache, as many as the table is large, would be dropped by the
         * rename over it, on this thread at the end; dropped now, on
         * another, they are dropped while the indexes are written and the
         * new files read back. */
        std::shared_ptr<os::File> old = held_[0].file;
        old_db_cache_.start([old] {
            old->drop_cached();
            return os::Status{};
        });
    };
    targets.on_data_written = [&] {
        start_read_back();
        if (mb_held) {
            std::shared_ptr<os::File> old = mb_held->file;
            old_mb_cache_.start([old] {
                old->drop_cached();
                return os::Status{};
            });
        }
    };
    paradox::PackStatus ps = paradox::write_packed(table_, plan_, targets, &digest_, opt_);
    if (!ps.ok()) {
        read_back_.end();
        db_flush_.end();
        old_db_cache_.end();
        old_mb_cache_.end();
        take_read_failures();
        if (ps.refusal != paradox::PackRefusal::none)
            return refused({ps.refusal, ps.message()});
        return fail_pack(ps, ps.error && ps.error->kind == paradox::ErrorKind::key_unknown
                                 ? DBIERR_INDEXUNSUPPORTED
                                 : DBIERR_CORRUPT);
    }
    rep_.plan = plan_;

    if (!read_back_started_)
        start_read_back();
    /* The indexes read back here, side by side, while the rest is read
     * back on read_back_'s thread; the check of their key bytes, which
     * needs that walk of the new .DB, once it is done. */
    std::optional<paradox::IndexReadBack> indexes;
    if (!packed_open_error_)
        indexes = paradox::read_packed_indexes(packed_, plan_, digest_);
    read_back_.wait();
    take_read_failures();
    if (packed_open_error_) {
        back_failures_.take(packed_);
        if (!new_failure_->ok())
            return fail_io(*new_failure_, "read back");
        return fail_read(*packed_open_error_, DBIERR_IO);
    }
    paradox::PackStatus cs = data_check_;
    if (cs.ok()) {
        size_t failed = 0;
        cs = paradox::finish_packed_indexes(packed_, *indexes, &failed);
        back_failures_.take(packed_, failed + 1);
    }
    if (os::Status st = db_flush_.wait(); !st)
        return fail_io(st, "flush");
    old_db_cache_.wait();
    old_mb_cache_.wait();
    if (!cs.ok()) {
        if (!new_failure_->ok())
            return fail_io(*new_failure_, "read back");
        if (!read_failure_->ok())
            return fail_io(*read_failure_, "read");
        /* The new files do not read back as the old: nothing is swapped. */
        return fail(DBIERR_IO, "the packed table did not read back unchanged: " + cs.message());
    }
    return rep_;
}

/* Opens the new members as a table of their own, beside the untouched
 * .MB and .Y files, under the names they will have, and starts reading it
 * back on another thread.  Its headers are read here, before write_packed
 * goes on to the .X hints; the thread then reads only the .DB, .PX and .MB
 * (each file through one thread at a time, as os::File wants), and the
 * .X and .Y are read back on others once write_packed is done. */
void Pack::start_read_back()
{
    read_back_started_ = true;
    std::vector<paradox::FileSource> sources;
    for (NewFile &n : new_) {
        /* A second handle would be refused by the exclusive open; share
         * the one that wrote the file. */
        std::shared_ptr<os::File> alias(std::shared_ptr<os::File>(), n.file);
        std::string name = os::join(dir_, n.final_name);
        std::shared_ptr<os::Status> st = back_failures_.status_for(n.kind, name, new_failure_);
        sources.push_back({std::move(name), paradox::reader_over(alias, st)});
    }
    for (const Held &h : held_)
        if ((h.member.kind == MemberKind::mb && !plan_.mb_compacted) ||
            h.member.kind == MemberKind::y || h.member.kind == MemberKind::yg)
            sources.push_back({h.path, paradox::reader_over(
                                           h.file, back_failures_.status_for(
                                                       h.member.kind, h.path, read_failure_))});
    if ((packed_open_error_ = packed_.open_sources(std::move(sources))))
        return;
    packed_.set_index_threads(paradox::file_threads(packed_.secondary_indexes().size()));
    read_back_.start([this] {
        data_check_ = paradox::check_packed_data(packed_, plan_, digest_);
        return os::Status{};
    });
}

PackReport Pack::swap()
{
    /* The read-back's hold on the new files goes before they are renamed. */
    packed_ = paradox::Table();
    new_.clear();
    /* Windows does not rename over a file that is open anywhere, this
     * process included, unless it was opened with delete sharing, which an
     * exclusive open does not give.  So each old member is closed just
     * before its new version takes its place; the other members, and the
     * .DB until the very last rename, stay held, so another program that
     * opens the table (the .DB first) is kept out until the whole family
     * is new.  On POSIX the close is not needed but does no harm. */
    Replacement::Outcome o = replacement_.commit([this](const std::string &member) {
        for (Held &h : held_)
            if (h.replaced && h.member.file_name == member)
                h.file->close();
    });
    if (!o.st) {
        rep_.result = engine::result_of(o.st, DBIERR_NOSUCHTABLE);
        rep_.text = os::describe(o.st, "swap in the packed files of") +
                    Replacement::left_text(o, "pack", "when the table is next opened");
        rep_.left_to_recovery = o.left_to_recovery;
        rep_.in_place = o.in_place;
        return rep_;
    }
    rep_.blocks_after = plan_.blocks_after;
    return rep_;
}

PackReport Pack::run()
{
    dir_ = os::dir_part(db_path_);
    std::string file = os::file_part(db_path_);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || !os::iequals_ascii(file.substr(dot + 1), "DB"))
        return fail(DBIERR_INVALIDPARAM, db_path_ + ": not a .DB file name");
    base_ = file.substr(0, dot);
    /* The journal and the temporaries are named by the .DB as the folder
     * spells it. */
    std::vector<std::string> names;
    if (os::list_family_names(dir_.empty() ? std::string(".") : dir_, base_, &names)) {
        auto members = paradox::family_members(names, base_);
        if (!members.empty() && members[0].kind == MemberKind::db)
            base_ = members[0].file_name.substr(0, base_.size());
    }

    /* The family's lock for the whole pack, and an earlier pack or copy
     * of it put right first. */
    if (FamilyRecovery r = replacement_.begin(dir_, base_); !r.ok())
        return fail(r.result, r.text);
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
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiDoRestructure", &db))
        return r;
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
