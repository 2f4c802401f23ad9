/*
 * engine/repair.cpp - DbiRepairTable: a damaged table repaired in place as
 * one family replacement, its files kept first (the order and why:
 * repair.h).
 */
#include "engine/repair.h"

#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/names.h"
#include "engine/table_open.h"
#include "engine/replace.h"
#include "engine/restore.h"
#include "paradox/blob_pack.h"
#include "paradox/family.h"
#include "paradox/hash.h"
#include "paradox/pack_digest.h"
#include "paradox/pack_writers.h"
#include "paradox/repair.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace engine {

namespace {

using paradox::FamilyMember;
using paradox::MemberKind;
using Kind = paradox::RepairNote::Kind;

std::string where(const std::string &dir) { return dir.empty() ? std::string(".") : dir; }

/* Room left over beyond the kept copy and the new files (as a pack and a
 * restore leave). */
constexpr uint64_t free_space_margin = journal_max_size + (uint64_t(1) << 20);

/* Memory a rebuild of one secondary index may take for its entries. */
constexpr size_t rebuild_budget = size_t(24) << 20;

/* The names a problems table may take: "<base>_keyviol", then
 * "<base>_keyviol2" ... up to this. */
constexpr int problems_names = 99;

/* The members a repair may write anew or take out: opened for writing,
 * so that a read-only one is found now and not at the swap. */
bool may_change(MemberKind k)
{
    return paradox::pack_rewrites(k) || k == MemberKind::y || k == MemberKind::yg;
}

/* The members the verifier reads. */
bool table_reads(MemberKind k)
{
    return k == MemberKind::db || k == MemberKind::px || k == MemberKind::mb ||
           k == MemberKind::x || k == MemberKind::xg || k == MemberKind::y || k == MemberKind::yg;
}

bool is_secondary(MemberKind k) { return k == MemberKind::x || k == MemberKind::xg; }

struct Held {
    FamilyMember member;
    std::string path;
    std::shared_ptr<os::File> file = std::make_shared<os::File>();
    uint64_t size = 0;
};

/* A member name of the table spelled as its .DB spells its extension:
 * "PX" beside "DB", "px" beside "db". */
std::string member_name(const std::string &base, const std::string &db_ext, const char *ext)
{
    std::string e = ext;
    if (!db_ext.empty() && db_ext[0] >= 'a' && db_ext[0] <= 'z')
        for (char &c : e)
            c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return base + "." + e;
}

DBIResult result_of_refusal(paradox::PackRefusal r)
{
    switch (r) {
    case paradox::PackRefusal::none: return DBIERR_NONE;
    case paradox::PackRefusal::blob_shared: return DBIERR_NOTSUPPORTED;
    case paradox::PackRefusal::too_large: return DBIERR_INDEXUNSUPPORTED;
    default: return DBIERR_CORRUPT;
    }
}

/* A secondary index that the repair takes out, and why. */
struct Dropped {
    const Held *x = nullptr;
    const Held *y = nullptr;
    std::string why;
};

class Repair {
public:
    Repair(const std::string &db_path, bool dry_run, const paradox::PackOptions &opt,
           bool kept_by_links)
        : db_path_(db_path), dry_run_(dry_run), kept_by_links_(kept_by_links), opt_(opt) {}
    RepairReport run();

private:
    RepairReport &fail(DBIResult r, std::string text)
    {
        rep_.result = r;
        rep_.text = std::move(text);
        return rep_;
    }
    RepairReport &fail_io(const os::Status &st, const char *what, DBIResult missing = DBIERR_IO)
    {
        return fail(engine::result_of(st, missing), os::describe(st, what));
    }
    RepairReport &cannot(DBIResult r, const std::string &why)
    {
        return fail(r, "cannot repair: " + why);
    }
    bool failed() const { return rep_.result != DBIERR_NONE; }
    /* A failure of writing: of the write itself, of a read it made, or of
     * what it read. */
    void fail_pack(const paradox::PackStatus &ps, const std::string &what)
    {
        if (!ps.io.ok())
            fail_io(ps.io, "write");
        else if (!read_failed())
            fail(DBIERR_IO, what + ps.message());
    }
    bool read_failed()
    {
        if (read_failure_->ok())
            return false;
        fail_io(*read_failure_, "read");
        return true;
    }
    void add(DBIRepairItem item, std::string text, uint64_t count = 0)
    {
        rep_.items.push_back({item, std::move(text), count});
    }
    paradox::Reader reader_of(const Held &h) const
    {
        return paradox::reader_over(h.file, read_failure_);
    }
    const Held *held(MemberKind k) const
    {
        for (const Held &h : held_)
            if (h.member.kind == k)
                return &h;
        return nullptr;
    }

    void take();
    void refusals();
    void check();
    void plan();
    void plan_secondary(std::vector<paradox::FileSource> &sources);
    void room(uint64_t kept_bytes);
    bool replaced(const Held &h) const;
    void keep();
    void problems();
    void write_new();
    struct Secondary;
    void write_y(Secondary &x);
    void read_back();
    void swap();
    void report();

    std::string db_path_, dir_, base_;
    bool dry_run_;
    bool kept_by_links_;
    paradox::PackOptions opt_;
    RepairReport rep_;
    Replacement replacement_;
    std::vector<Held> held_;            /* .DB first */
    std::vector<os::File> lock_files_;
    std::shared_ptr<os::Status> read_failure_ = std::make_shared<os::Status>();
    bool sound_ = false;
    std::vector<std::string> found_;    /* the checks' words on what is wrong */

    paradox::BlockFile db_, px_;
    bool px_parsed_ = false;
    paradox::BlobFile mb_;
    bool mb_damaged_ = false;
    paradox::Salvage salvage_;
    std::vector<uint8_t> px_header_;    /* the new .PX's, before it is filled */
    std::string px_name_;               /* the .PX as it will be named */
    /* The secondary indexes of the repaired table, in the order of
     * source_'s: each kept (its hints set anew) or made afresh. */
    struct Secondary {
        const Held *x = nullptr;
        const Held *y = nullptr;
        bool rebuilt = false;
        std::vector<uint8_t> bytes;     /* a rebuilt .X */
        std::vector<uint8_t> y_header;  /* its new .Y's, when it had one */
        std::string y_name;
        paradox::Header y_parsed;
        uint64_t y_units = 0;           /* of the new .Y as written */
        os::File *y_file = nullptr;
    };
    std::vector<Secondary> secondary_;
    std::vector<Dropped> dropped_;
    std::vector<std::string> rebuilt_why_;  /* why each rebuilt one did not fit */
    paradox::Table source_;             /* the sound table of the saved records */
    paradox::PackPlan plan_;
    paradox::PackDigest digest_;
    std::string problems_path_;
    /* The kept folder's names, when they are hard links to the held
     * files: removed again when the table is not replaced after all. */
    std::vector<KeptFile> kept_links_;

    struct NewFile {
        std::string name;
        os::File *file = nullptr;
    };
    std::vector<NewFile> new_;
};

/* Step 1. */
void Repair::take()
{
    dir_ = os::dir_part(db_path_);
    const std::string file = os::file_part(db_path_);
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || !os::iequals_ascii(file.substr(dot + 1), "DB")) {
        fail(DBIERR_INVALIDPARAM, db_path_ + ": not a .DB file name");
        return;
    }
    base_ = file.substr(0, dot);
    std::vector<std::string> names;
    if (os::Status st = os::list_family_names(where(dir_), base_, &names); !st) {
        fail_io(st, "list", DBIERR_NOSUCHTABLE);
        return;
    }
    std::vector<FamilyMember> members = paradox::family_members(names, base_);
    if (members.empty() || members[0].kind != MemberKind::db) {
        fail(DBIERR_NOSUCHTABLE, db_path_ + ": no such table");
        return;
    }
    /* The journal and the temporaries are named by the .DB as the folder
     * spells it. */
    base_ = members[0].file_name.substr(0, base_.size());
    if (dry_run_) {
        FamilyLook look;
        if (os::Status st = look_at_family(dir_, base_, &look); !st) {
            fail_io(st, "list", DBIERR_NOSUCHTABLE);
            return;
        }
        if (look.owner_at_work) {
            fail(DBIERR_LOCKED, "table " + base_ + ": another pack, copy or repair of it is "
                                "under way (" + family_lock_words(dir_, base_) + ")");
            return;
        }
        if (!look.not_files.empty()) {
            fail(DBIERR_NOTSUPPORTED, os::join(dir_, look.not_files[0]) +
                                          ": not a file, but named like one that pdxkeep keeps "
                                          "beside table " + base_);
            return;
        }
        if (!look.journal.empty()) {
            fail(DBIERR_CORRUPT, "table " + base_ + ": a replacement of its files stopped half "
                                 "way (" + os::join(dir_, look.journal) + "); 'pdxtool recover " +
                                 db_path_ + "' finishes it, then try again");
            return;
        }
    } else {
        FamilyRecovery r = replacement_.begin(dir_, base_, &names);
        if (!r.ok()) {
            fail(r.result, r.text);
            return;
        }
        members = paradox::family_members(names, base_);
        if (members.empty() || members[0].kind != MemberKind::db) {
            fail(DBIERR_NOSUCHTABLE, db_path_ + ": no such table");
            return;
        }
    }
    std::vector<std::string> all;
    if (os::Status st = os::list_file_names(where(dir_), &all); !st) {
        fail_io(st, "list", DBIERR_NOSUCHTABLE);
        return;
    }
    const std::string lock = lock_held_elsewhere(dir_, all, base_, dry_run_, &lock_files_);
    if (!lock.empty()) {
        fail(DBIERR_LOCKED, os::join(dir_, lock) + ": held by another program");
        return;
    }
    for (const FamilyMember &m : members) {
        Held h;
        h.member = m;
        h.path = os::join(dir_, m.file_name);
        const bool change = may_change(m.kind);
        os::Status st;
        if (dry_run_) {
            if (st = holder_of(h.path); st)
                st = h.file->open(h.path, os::Mode::read, os::Share::share_all,
                                  os::Follow::no_links);
        } else {
            st = h.file->open(h.path, change ? os::Mode::read_write : os::Mode::read,
                              os::Share::exclusive, os::Follow::no_links);
        }
        if (st.err == os::Err::busy) {
            fail(DBIERR_LOCKED, h.path + ": in use by another program");
            return;
        }
        if (st.err == os::Err::link) {
            fail(DBIERR_NOTSUPPORTED, h.path + " is a symbolic link (to " +
                                          os::link_target(h.path) +
                                          "); repair the table in the folder that holds its files");
            return;
        }
        if (st)
            st = h.file->size(&h.size);
        if (!st) {
            fail_io(st, "open", DBIERR_NOSUCHTABLE);
            return;
        }
        held_.push_back(std::move(h));
    }
}

/* What the pack refuses, the repair refuses too, before it reads a block:
 * an encrypted table (whose blocks are scrambled), write protection, a
 * rebuild the original engine asked for. */
void Repair::refusals()
{
    if (paradox::MaybeError e = db_.open(reader_of(held_[0]), held_[0].path,
                                         paradox::FileKind::db)) {
        if (!read_failed())
            cannot(DBIERR_CORRUPT, e->message() +
                                       "; without its header the records cannot be decoded");
        return;
    }
    std::vector<const paradox::Header *> headers{&db_.header()};
    if (const Held *px = held(MemberKind::px)) {
        px_parsed_ = !px_.open(reader_of(*px), px->path, paradox::FileKind::px);
        if (px_parsed_)
            headers.push_back(&px_.header());
    }
    std::vector<paradox::BlockFile> indexes;
    for (const Held &h : held_) {
        paradox::FileKind k;
        switch (h.member.kind) {
        case MemberKind::x: k = paradox::FileKind::x; break;
        case MemberKind::xg: k = paradox::FileKind::xg; break;
        case MemberKind::y: k = paradox::FileKind::y; break;
        case MemberKind::yg: k = paradox::FileKind::yg; break;
        default: continue;
        }
        paradox::BlockFile f;
        if (!f.open(reader_of(h), h.path, k))
            indexes.push_back(std::move(f));
    }
    for (const paradox::BlockFile &f : indexes)
        headers.push_back(&f.header());
    if (read_failed())
        return;
    for (const paradox::Header *h : headers) {
        if (h->encrypted) {
            fail(DBIERR_ENCRYPTED, db_path_ + ": the table is password protected; it is not "
                                   "repaired");
            return;
        }
        if (h->raw.size() >= paradox::fmt::common_header_end &&
            h->raw[paradox::fmt::h_write_protect] != 0) {
            fail(DBIERR_WRITEPROTECTED, db_path_ + ": write protection is on (0x38); it is not "
                                        "repaired");
            return;
        }
        if (h->raw.size() >= paradox::fmt::common_header_end &&
            (h->raw[paradox::fmt::h_modified1] || h->raw[paradox::fmt::h_modified2] ||
             h->raw[paradox::fmt::h_index_update])) {
            fail(DBIERR_NEEDSREBUILD, db_path_ + ": marked as needing a rebuild by the original "
                                      "engine (0x14, 0x2A or 0x4F); it is not repaired");
            return;
        }
    }
}

/* Step 2: every check of the verifier. */
void Repair::check()
{
    std::vector<paradox::FileSource> sources;
    for (const Held &h : held_)
        if (table_reads(h.member.kind))
            sources.push_back({h.path, reader_of(h)});
    paradox::Table t;
    paradox::VerifyResult vr;
    paradox::MaybeError e = t.open_sources(std::move(sources));
    if (!e)
        e = t.verify(&vr);
    if (read_failed())
        return;
    if (e) {
        found_.push_back((e->file == held_[0].path ? std::string() : held_[0].path + ": ") +
                         e->message());
        return;
    }
    if (t.header().file_type == paradox::fmt::type_db_keyed && !t.primary_index()) {
        found_.push_back(db_path_ + ": a keyed table without its primary index (.PX)");
        return;
    }
    sound_ = true;
}

/* Which secondary indexes stay (their hints set anew by the writing),
 * which go; *sources gets those that stay. */
void Repair::plan_secondary(std::vector<paradox::FileSource> &sources)
{
    const paradox::Header &dbh = db_.header();
    /* The rebuilt .X bytes are read through spans: nothing may move them. */
    secondary_.reserve(held_.size());
    for (const Held &h : held_) {
        if (!is_secondary(h.member.kind))
            continue;
        Dropped d;
        d.x = &h;
        /* Its .Y: the same characters after X/Y. */
        for (const Held &y : held_)
            if ((y.member.kind == MemberKind::y || y.member.kind == MemberKind::yg) &&
                os::upper_ascii(y.member.ext).substr(1) == os::upper_ascii(h.member.ext).substr(1))
                d.y = &y;
        paradox::BlockFile x, y;
        const bool xg = h.member.kind == MemberKind::xg;
        if (paradox::MaybeError e = x.open(reader_of(h), h.path,
                                           xg ? paradox::FileKind::xg : paradox::FileKind::x)) {
            d.why = e->message();
        } else if (x.header().file_type != paradox::fmt::type_x_maintained &&
                   x.header().file_type != paradox::fmt::type_xg_maintained) {
            d.why = "it is not maintained: the places of the records it names change";
        } else if (dbh.file_type != paradox::fmt::type_db_keyed) {
            d.why = "a maintained index of a table without a key";
        } else {
            /* It stays only as it is, fitting the records saved: its own
             * blocks and .Y sound, the layout the pack's hints need, every
             * saved record's key copied once (the verifier's own checks of
             * a maintained index). */
            const paradox::Header &xh = x.header();
            const size_t nf = xh.fields.size(), kf = dbh.key_fields;
            bool layout = nf >= kf + 2 && xh.key_fields == nf - 1 &&
                          xh.fields.back().type == paradox::fmt::ft_short &&
                          xh.fields.back().size == 2;
            for (size_t i = 0; layout && i < kf; i++)
                layout = xh.fields[nf - 1 - kf + i].type == dbh.fields[i].type &&
                         xh.fields[nf - 1 - kf + i].size == dbh.fields[i].size;
            if (!layout) {
                d.why = "its fields do not fit the table's key";
            } else if (xh.records != salvage_.saved()) {
                d.why = "it holds " + std::to_string(xh.records) + " entries for the " +
                        std::to_string(salvage_.saved()) + " records saved";
            } else if (paradox::MaybeError e = x.check_blocks()) {
                d.why = e->message();
            } else {
                uint64_t sum = 0;
                const uint32_t from = xh.fields[nf - 1 - kf].offset, klen = dbh.key_size();
                paradox::KeyComparer order(xh, xh.key_fields);
                std::vector<uint8_t> prev;
                std::string bad;
                paradox::MaybeError we = x.for_each_block([&](const paradox::Block &b) {
                    for (uint32_t i = 0; i < b.record_count; i++) {
                        const uint8_t *r = b.record(i).data();
                        sum += paradox::key_sum_hash(r + from, klen);
                        if (!prev.empty()) {
                            paradox::KeyCompare c = order.compare(prev.data(), r);
                            if (c == paradox::KeyCompare::equal || c == paradox::KeyCompare::greater)
                                bad = "block " + std::to_string(b.number) +
                                      ": its keys do not ascend";
                        }
                        prev.assign(r, r + order.size());
                    }
                    return bad.empty();
                });
                if (we)
                    d.why = we->message();
                else if (!bad.empty())
                    d.why = bad;
                else if (sum != salvage_.saved_key_sum())
                    d.why = "its key copies differ from the records saved";
                else if (d.y) {
                    const bool yg = d.y->member.kind == MemberKind::yg;
                    if (paradox::MaybeError ye = y.open(reader_of(*d.y), d.y->path,
                                                        yg ? paradox::FileKind::yg
                                                           : paradox::FileKind::y))
                        d.why = ye->message();
                    else if (paradox::MaybeError ie = paradox::check_index(y, x))
                        d.why = ie->message();
                }
            }
        }
        if (read_failed())
            return;
        if (d.why.empty()) {
            Secondary k;
            k.x = &h;
            k.y = d.y;
            secondary_.push_back(std::move(k));
            sources.push_back({h.path, reader_of(h)});
            continue;
        }
        /* Made afresh where the evidence allows. */
        Secondary s;
        s.x = &h;
        s.y = d.y;
        s.rebuilt = true;
        std::string not_made = x.header().record_size
                                   ? paradox::rebuild_secondary(dbh, salvage_.virtual_db(), x,
                                                                rebuild_budget, &s.bytes)
                                   : std::string("its header cannot be read");
        if (read_failed())
            return;
        if (!not_made.empty()) {
            d.why += "; it is not made afresh: " + not_made;
            dropped_.push_back(d);
            continue;
        }
        if (d.y) {
            const bool yg = d.y->member.kind == MemberKind::yg;
            const paradox::FileKind yk = yg ? paradox::FileKind::yg : paradox::FileKind::y;
            paradox::BlockFile oy;
            const bool parsed = !oy.open(reader_of(*d.y), d.y->path, yk);
            s.y_header = paradox::index_tree_header(
                x.header(), x.header().key_fields,
                yg ? paradox::fmt::type_yg : paradox::fmt::type_y, parsed ? &oy.header() : nullptr);
            s.y_name = d.y->member.file_name;
            if (paradox::MaybeError e = paradox::parse_header(s.y_header, s.y_header.size(), yk,
                                                              d.y->path, &s.y_parsed)) {
                d.why += "; it is not made afresh: its .Y header: " + e->message();
                dropped_.push_back(d);
                continue;
            }
        }
        rebuilt_why_.push_back(d.why);
        secondary_.push_back(std::move(s));
        sources.push_back({h.path, paradox::memory_reader(secondary_.back().bytes)});
    }
}

/* Step 3. */
void Repair::plan()
{
    const Held *mbh = held(MemberKind::mb);
    if (mbh) {
        mb_.open(reader_of(*mbh), mbh->path);
        mb_damaged_ = bool(mb_.check_structure());
    }
    if (!salvage_.analyse(db_, mbh ? &mb_ : nullptr)) {
        if (!read_failed())
            cannot(DBIERR_CORRUPT, salvage_.cannot_repair());
        return;
    }
    if (read_failed())
        return;
    const paradox::Header &dbh = db_.header();
    const bool keyed = dbh.file_type == paradox::fmt::type_db_keyed;
    std::vector<paradox::FileSource> sources;
    sources.push_back({held_[0].path, salvage_.virtual_db()});
    if (keyed) {
        px_header_ = paradox::primary_index_header(dbh, px_parsed_ ? &px_.header() : nullptr);
        const Held *pxh = held(MemberKind::px);
        px_name_ = pxh ? pxh->member.file_name : member_name(base_, held_[0].member.ext, "PX");
        sources.push_back({os::join(dir_, px_name_), paradox::memory_reader(px_header_)});
    }
    if (mbh)
        sources.push_back({mbh->path, reader_of(*mbh)});
    plan_secondary(sources);
    if (failed())
        return;
    if (paradox::MaybeError e = source_.open_sources(std::move(sources))) {
        if (!read_failed())
            fail(DBIERR_INTERNAL, "the repaired table does not open: " + e->message());
        return;
    }
    /* The blob file of the sound table is the original's; one whose
     * structure is damaged is made anew from the blobs it still holds. */
    if (mb_damaged_ && source_.blob_file())
        source_.blob_file()->trust_any_block_start();
    paradox::PackCheck c = paradox::plan_for_repair(source_, mb_damaged_, &plan_);
    if (read_failed())
        return;
    if (!c.ok())
        cannot(result_of_refusal(c.refusal), c.text);
}

/* Step 4: room for the new files and the problems table; the kept copy's
 * own is looked for in step 5, where it is known whether it takes any. */
void Repair::room(uint64_t kept_bytes)
{
    uint64_t need = free_space_margin + plan_.bytes_to_write() + kept_bytes, avail = 0;
    need += uint64_t(salvage_.moved().size()) * db_.header().record_size * 2 +
            db_.header().header_size + (mb_.file_size() ? paradox::fmt::mb_unit : 0);
    if (os::Status st = os::free_space(where(dir_), &avail); !st) {
        fail_io(st, "free space of");
        return;
    }
    if (avail < need)
        fail(DBIERR_DISKFULL, "not enough free space beside " + db_path_ + " to repair it and "
                              "keep its files: " + std::to_string(need) + " bytes needed, " +
                              std::to_string(avail) + " free");
}

/* Whether the swap renames a new member over h, or removes it. */
bool Repair::replaced(const Held &h) const
{
    switch (h.member.kind) {
    case MemberKind::db: return true;
    case MemberKind::px: return plan_.keyed;
    case MemberKind::mb: return plan_.mb_compacted;
    default: break;
    }
    for (const Secondary &x : secondary_)
        if (x.x == &h || (x.rebuilt && x.y == &h))
            return true;
    for (const Dropped &d : dropped_)
        if (d.x == &h || d.y == &h)
            return true;
    return false;
}

/* Step 5: the original family kept.  Where the file system has hard links
 * each member that the swap replaces gets a second name in the kept folder
 * (keep_links): no copy and no room, and once the swap has put the new
 * members under the table's names the kept names are the old files alone.
 * The members that stay in place (a .MB that is not laid out afresh, a
 * .Y kept, a .VAL) are copied, read back: a link would follow every later
 * change of the live table.  Without hard links every member is copied. */
void Repair::keep()
{
    if (dry_run_) {
        if (os::Status st = kept_folder(dir_, kept_before_repair, base_, false, &rep_.kept); !st)
            fail_io(st, "make the kept folder");
        return;
    }
    std::vector<KeptFile> files;
    std::vector<bool> link;
    uint64_t copied = 0, all = 0;
    for (Held &h : held_) {
        files.push_back({h.member.file_name, h.path, h.file.get(), h.size});
        link.push_back(kept_by_links_ && replaced(h));
        copied += link.back() ? 0 : h.size;
        all += h.size;
    }
    bool differs = false;
    if (kept_by_links_) {
        if (room(copied); failed())
            return;
        os::Status st = keep_links(dir_, kept_before_repair, base_, files, link, &rep_.kept,
                                   &differs);
        /* What it made goes again if the table is not replaced (run). */
        if (!rep_.kept.empty())
            kept_links_ = files;
        if (st)
            return;
        if (st.err != os::Err::invalid || differs || !rep_.kept.empty()) {
            if (differs)
                fail(DBIERR_IO, st.path + ": the kept copy did not read back as written; the "
                                          "table is not repaired");
            else
                fail_io(st, "keep the files in");
            return;
        }
        /* No hard links here: every member copied. */
    }
    if (room(all); failed())
        return;
    if (os::Status st = keep_files(dir_, kept_before_repair, base_, files, &rep_.kept, &differs);
        !st) {
        if (differs)
            fail(DBIERR_IO, st.path + ": the kept copy did not read back as written; the table "
                                      "is not repaired");
        else
            fail_io(st, "keep a copy in");
    }
}

/* Step 6: the problems table, a family of its own. */
void Repair::problems()
{
    const std::vector<paradox::RecordRef> &moved = salvage_.moved();
    if (moved.empty())
        return;
    std::string pbase;
    for (int n = 1; n <= problems_names && pbase.empty(); n++) {
        std::string b = problems_base(base_) + (n > 1 ? std::to_string(n) : "");
        std::vector<std::string> names;
        if (os::Status st = os::list_family_names(where(dir_), b, &names); !st) {
            fail_io(st, "list");
            return;
        }
        if (names.empty())
            pbase = b;
    }
    if (pbase.empty()) {
        fail(DBIERR_TABLEEXISTS, "every name " + problems_base(base_) + ".db .. " +
                                     problems_base(base_) + std::to_string(problems_names) +
                                     ".db is taken; the problems table has nowhere to go");
        return;
    }
    const std::string db_name = pbase + ".db";
    problems_path_ = os::join(dir_, db_name);
    if (dry_run_)
        return;

    const paradox::Header &h = db_.header();
    const uint32_t rs = h.record_size, bs = h.block_size(), cap = h.capacity();
    const std::vector<const paradox::Field *> bfields = paradox::blob_fields(h);
    std::vector<std::vector<uint8_t>> records(moved.size());
    for (size_t i = 0; i < moved.size(); i++)
        if (!salvage_.read_record(moved[i], records[i])) {
            if (!read_failed())
                fail(DBIERR_IO, db_path_ + ": a record to move could not be read again");
            return;
        }
    /* As the original holds them, for the read-back. */
    const std::vector<std::vector<uint8_t>> originals = records;
    /* Their blobs, in a fresh blob file of its own. */
    paradox::BlobLayout layout;
    bool blobs = false;
    for (const auto &r : records)
        for (const paradox::Field *f : bfields) {
            const paradox::fmt::BlobPointer p =
                paradox::fmt::read_blob_pointer(&r[paradox::blob_pointer_at(f)]);
            if (p.location == 0)
                continue;
            paradox::BlobLayout::Placed pl;
            if (!layout.place(p.index() == 0xFF, p.length, &pl)) {
                fail(DBIERR_NOTSUPPORTED, "the blobs of the records to move do not fit one "
                                          "blob file");
                return;
            }
            blobs = true;
        }
    Replacement pr;
    if (FamilyRecovery r = pr.begin(dir_, pbase); !r.ok()) {
        fail(r.result, r.text);
        return;
    }
    os::File *dbf = nullptr, *mbf = nullptr;
    uint64_t mb_units = 0;
    if (os::Status st = pr.add(db_name, held_[0].path, &dbf); !st) {
        fail_io(st, "create");
        return;
    }
    if (blobs) {
        const Held *mbh = held(MemberKind::mb);
        if (os::Status st = pr.add(pbase + ".mb", mbh ? mbh->path : held_[0].path, &mbf); !st) {
            fail_io(st, "create");
            return;
        }
        paradox::BlobWriter w(mb_, mbf);
        for (auto &r : records)
            for (const paradox::Field *f : bfields) {
                const size_t at = paradox::blob_pointer_at(f);
                const paradox::fmt::BlobPointer p = paradox::fmt::read_blob_pointer(&r[at]);
                if (p.location == 0)
                    continue;
                uint32_t loc = 0;
                if (paradox::PackStatus ps = w.move(p, &loc); !ps.ok()) {
                    fail_pack(ps, "the problems table's blob file: ");
                    return;
                }
                paradox::fmt::put_le32(&r[at], loc);
            }
        if (paradox::PackStatus ps = w.finish(layout.units()); !ps.ok()) {
            fail_pack(ps, "the problems table's blob file: ");
            return;
        }
        mb_units = w.units_hash();
    }
    const uint32_t blocks = uint32_t((records.size() + cap - 1) / cap);
    std::vector<uint8_t> header = paradox::problems_table_header(h, uint32_t(records.size()),
                                                                 uint16_t(blocks));
    os::Status st = dbf->write_at(0, header.data(), header.size());
    /* Every byte written, as sums of unit hashes (paradox/hash.h), for the
     * read-back: a write that changed a byte nobody reads is caught too. */
    uint64_t db_units = paradox::unit_hash(0, header.data(), header.size());
    std::vector<uint8_t> block(bs);
    for (uint32_t k = 0; st && k < blocks; k++) {
        std::fill(block.begin(), block.end(), 0);
        const uint32_t n = std::min<uint32_t>(cap, uint32_t(records.size()) - k * cap);
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(&block[paradox::fmt::block_header_size + size_t(i) * rs],
                        records[size_t(k) * cap + i].data(), rs);
        paradox::put_block_header(block.data(), k + 1 < blocks ? uint16_t(k + 2) : 0, uint16_t(k),
                                  n, rs);
        db_units += paradox::unit_hash(k + 1, block.data(), bs);
        st = dbf->write_at(h.header_size + uint64_t(k) * bs, block.data(), bs);
    }
    if (!st) {
        fail_io(st, "write");
        return;
    }
    /* Read back as a table: every check, and every record (and blob) as
     * the original held it. */
    auto failure = std::make_shared<os::Status>();
    std::vector<paradox::FileSource> sources;
    std::shared_ptr<os::File> dalias(std::shared_ptr<os::File>(), dbf);
    sources.push_back({problems_path_, paradox::reader_over(dalias, failure)});
    if (mbf) {
        std::shared_ptr<os::File> malias(std::shared_ptr<os::File>(), mbf);
        sources.push_back({os::join(dir_, pbase + ".mb"), paradox::reader_over(malias, failure)});
    }
    paradox::Table t;
    paradox::MaybeError e = t.open_sources(std::move(sources));
    if (!e)
        e = t.verify();
    bool same = true;
    if (!e) {
        uint64_t units = 0;
        same = paradox::sum_units(t.db().reader(), {h.header_size, bs, t.db().file_size()},
                                  &units) &&
               units == db_units &&
               t.db().file_size() == h.header_size + uint64_t(blocks) * bs;
        if (same && mbf)
            e = paradox::check_fresh_blob_file(t.blob_file()->name(), t.blob_file()->reader(),
                                               &units);
        same = same && !e && (!mbf || units == mb_units);
    }
    size_t at = 0;
    if (!e && same)
        e = t.for_each_block([&](const paradox::Block &b) {
            for (uint32_t i = 0; i < b.record_count && same; i++, at++) {
                std::span<const uint8_t> r = b.record(i);
                same = at < records.size() && std::equal(r.begin(), r.end(), records[at].begin());
                for (const paradox::Field *f : bfields) {
                    if (!same)
                        break;
                    const paradox::fmt::BlobPointer np =
                        paradox::fmt::read_blob_pointer(&r[paradox::blob_pointer_at(f)]);
                    if (np.location == 0)
                        continue;
                    std::vector<uint8_t> a, c;
                    const paradox::fmt::BlobPointer op =
                        paradox::fmt::read_blob_pointer(&originals[at][paradox::blob_pointer_at(f)]);
                    paradox::MaybeError ae = t.blob_file()->read_blob(
                        np, [&](std::span<const uint8_t> s) { a.insert(a.end(), s.begin(), s.end()); });
                    paradox::MaybeError ce = mb_.read_blob(
                        op, [&](std::span<const uint8_t> s) { c.insert(c.end(), s.begin(), s.end()); });
                    same = !ae && !ce;
                    same = same && a == c && a.size() == np.length;
                }
            }
            return same;
        });
    if (!failure->ok() || read_failed()) {
        if (!failure->ok())
            fail_io(*failure, "read back");
        return;
    }
    if (e || !same || at != records.size()) {
        fail(DBIERR_IO, problems_path_ + ": the problems table did not read back as written" +
                            (e ? ": " + e->message() : std::string()));
        return;
    }
    dalias.reset();
    t = paradox::Table();
    Replacement::Outcome o = pr.commit();
    if (!o.st) {
        fail_io(o.st, "put the problems table in place in");
        if (o.left_to_recovery)
            rep_.text += "; it is put in place when the folder is next opened";
    }
}

/* Step 7: the new members, written and read back. */
void Repair::write_new()
{
    auto add_new = [&](const std::string &name, const std::string &like) -> os::File * {
        os::File *f = nullptr;
        if (os::Status st = replacement_.add(name, like, &f); !st) {
            fail_io(st, "create");
            return nullptr;
        }
        new_.push_back({name, f});
        return f;
    };
    paradox::PackTargets targets;
    targets.db = add_new(held_[0].member.file_name, held_[0].path);
    if (failed())
        return;
    if (plan_.keyed) {
        const Held *pxh = held(MemberKind::px);
        targets.px = add_new(px_name_, pxh ? pxh->path : held_[0].path);
        if (failed())
            return;
    }
    for (Secondary &x : secondary_) {
        targets.x.push_back(add_new(x.x->member.file_name, x.x->path));
        if (failed())
            return;
        targets.x_sources.push_back(x.rebuilt ? paradox::memory_reader(x.bytes) : reader_of(*x.x));
        if (x.rebuilt && x.y) {
            x.y_file = add_new(x.y_name, x.y->path);
            if (failed())
                return;
        }
    }
    if (plan_.mb_compacted) {
        const Held *mbh = held(MemberKind::mb);
        targets.mb = add_new(mbh->member.file_name, mbh->path);
        if (failed())
            return;
    }
    for (const Dropped &d : dropped_) {
        replacement_.remove_old(d.x->member.file_name);
        if (d.y)
            replacement_.remove_old(d.y->member.file_name);
    }
    paradox::PackStatus ps = paradox::write_packed(source_, plan_, targets, &digest_, opt_);
    if (!ps.ok()) {
        fail_pack(ps, "the repaired table could not be written: ");
        return;
    }
    for (Secondary &x : secondary_)
        if (x.y_file)
            if (write_y(x); failed())
                return;
    read_back();
}

/* The .Y of a rebuilt .X: a tree over its blocks, as a pack builds a .PX. */
void Repair::write_y(Secondary &x)
{
    paradox::BlockFile nx;
    const paradox::Header &xh = [&]() -> const paradox::Header & {
        nx.open(paradox::memory_reader(x.bytes), x.x->path,
                x.x->member.kind == MemberKind::xg ? paradox::FileKind::xg : paradox::FileKind::x);
        return nx.header();
    }();
    const uint32_t key = uint32_t(x.y_parsed.record_size) - 6;
    paradox::IndexLayout layout;
    if (!paradox::index_layout(xh.blocks_file, x.y_parsed.record_size, x.y_parsed.block_size(),
                               &layout)) {
        fail(DBIERR_INDEXUNSUPPORTED, x.y_name + ": the index blocks are too small for it");
        return;
    }
    paradox::IndexWriter w(layout, x.y_parsed, key, x.y_file);
    paradox::MaybeError e = nx.for_each_block([&](const paradox::Block &b) {
        if (b.record_count)
            w.add_data_block(b.record(0).data(), b.number, b.record_count);
        return true;
    });
    if (e) {
        fail(DBIERR_INTERNAL, e->message());
        return;
    }
    w.finish();
    if (!w.status().ok()) {
        fail_io(w.status(), "write");
        return;
    }
    x.y_units = w.units();
}

void Repair::read_back()
{
    auto failure = std::make_shared<os::Status>();
    std::vector<paradox::FileSource> sources;
    for (NewFile &n : new_) {
        std::shared_ptr<os::File> alias(std::shared_ptr<os::File>(), n.file);
        sources.push_back({os::join(dir_, n.name), paradox::reader_over(alias, failure)});
    }
    for (const Held &h : held_) {
        bool kept_y = false;
        for (const Secondary &x : secondary_)
            kept_y = kept_y || (!x.rebuilt && x.y == &h);
        if ((h.member.kind == MemberKind::mb && !plan_.mb_compacted) || kept_y)
            sources.push_back({h.path, reader_of(h)});
    }
    paradox::Table packed;
    paradox::PackStatus cs;
    if (paradox::MaybeError e = packed.open_sources(std::move(sources)))
        cs.error = *e;
    if (cs.ok())
        cs = paradox::check_packed_data(packed, plan_, digest_);
    if (cs.ok())
        cs = paradox::check_packed_indexes(packed, plan_, digest_);
    /* Every byte of each new .Y as written. */
    for (const Secondary &x : secondary_) {
        if (!cs.ok() || !x.y_file)
            continue;
        for (paradox::SecondaryIndex &si : packed.secondary_indexes())
            if (si.has_y && os::file_part(si.y.name()) == x.y_name) {
                uint64_t units = 0;
                const paradox::Header &yh = si.y.header();
                if (!paradox::sum_units(si.y.reader(), {yh.header_size, yh.block_size(),
                                                       si.y.file_size()},
                                        &units) ||
                    units != x.y_units)
                    cs.error = paradox::Error{si.y.name(), "pack-bytes", -1, -1,
                                              "the new index does not read back as written"};
            }
    }
    uint64_t sum = 0;
    std::string why;
    if (cs.ok() && !paradox::record_sum(packed.db(), &sum, &why))
        cs.error = paradox::Error{packed.db().name(), "repair-records", -1, -1, why};
    else if (cs.ok() && sum != salvage_.saved_sum())
        cs.error = paradox::Error{packed.db().name(), "repair-records", -1, -1,
                                  "the records do not read back as the ones saved"};
    if (!failure->ok()) {
        fail_io(*failure, "read back");
        return;
    }
    if (read_failed())
        return;
    if (!cs.ok())
        fail(DBIERR_IO, "the repaired table did not read back as planned: " + cs.message());
}

/* Step 8. */
void Repair::swap()
{
    new_.clear();
    source_ = paradox::Table();
    Replacement::Outcome o = replacement_.commit([this](const std::string &member) {
        for (Held &h : held_)
            if (h.member.file_name == member)
                h.file->close();
    });
    if (!o.st) {
        fail_io(o.st, "put the repaired files in place in");
        rep_.text += Replacement::left_text(o, "repair", "when the table is next opened");
        rep_.left_to_recovery = o.left_to_recovery;
        rep_.in_place = o.in_place;
    }
}

/* The items, in dbi.h's order. */
void Repair::report()
{
    std::vector<RepairItem> found, rest;
    for (const std::string &f : found_)
        found.push_back({dbiREPAIRFOUND, f, 0});
    std::vector<RepairItem> by[12];
    auto put = [&](DBIRepairItem i, std::string t, uint64_t n = 0) {
        by[i].push_back({i, std::move(t), n});
    };
    for (const paradox::RepairNote &n : salvage_.notes()) {
        switch (n.kind) {
        case Kind::found: put(dbiREPAIRFOUND, n.text); break;
        case Kind::fixed: put(dbiREPAIRFIXED, n.text); break;
        case Kind::saved: put(dbiREPAIRSAVED, n.text, n.count); break;
        case Kind::lost: put(dbiREPAIRLOST, n.text, n.count); break;
        case Kind::blanked: put(dbiREPAIRBLANKED, n.text, n.count); break;
        case Kind::moved:
            put(dbiREPAIRMOVED, problems_path_.empty() ? n.text : problems_path_, n.count);
            break;
        case Kind::uncertain: put(dbiREPAIRUNCERTAIN, n.text); break;
        case Kind::index_rebuilt: put(dbiREPAIRINDEX, n.text); break;
        case Kind::index_left: put(dbiREPAIRINDEXLEFT, n.text); break;
        }
    }
    if (plan_.keyed)
        put(dbiREPAIRINDEX, px_name_ + (held(MemberKind::px) ? "" : " (the table had none)"));
    if (plan_.mb_compacted)
        put(dbiREPAIRINDEX, held(MemberKind::mb)->member.file_name +
                                " (laid out afresh from the blobs it still held)");
    size_t r = 0;
    for (const Secondary &x : secondary_)
        if (x.rebuilt)
            put(dbiREPAIRINDEX, x.x->member.file_name +
                                    (x.y ? " and " + x.y->member.file_name : std::string()) +
                                    " (made anew over the records saved; the old one: " +
                                    rebuilt_why_[r++] + ")");
    for (const Dropped &d : dropped_)
        put(dbiREPAIRINDEXLEFT, d.x->member.file_name +
                                    (d.y ? " and " + d.y->member.file_name : std::string()) +
                                    ": " + d.why);
    if (!rep_.kept.empty())
        put(dbiREPAIRKEPT, rep_.kept);
    rep_.items = found;
    for (DBIRepairItem i : {dbiREPAIRFOUND, dbiREPAIRSAVED, dbiREPAIRLOST, dbiREPAIRBLANKED,
                            dbiREPAIRMOVED, dbiREPAIRUNCERTAIN, dbiREPAIRFIXED, dbiREPAIRINDEX,
                            dbiREPAIRINDEXLEFT, dbiREPAIRKEPT})
        rep_.items.insert(rep_.items.end(), by[i].begin(), by[i].end());
}

RepairReport Repair::run()
{
    take();
    if (!failed())
        refusals();
    if (!failed())
        check();
    if (!failed() && sound_) {
        rep_.state = dbiREPAIRSOUND;
    } else if (!failed()) {
        rep_.state = dbiREPAIRREPAIRED;
        plan();
        if (!failed())
            room(0);
        if (!failed())
            keep();
        if (!failed())
            problems();
        if (!failed() && !dry_run_)
            write_new();
        if (!failed() && !dry_run_)
            swap();
    }
    for (Held &h : held_)
        h.file->close();
    lock_files_.clear();
    if (failed() && !kept_links_.empty() && !rep_.left_to_recovery && !rep_.in_place) {
        /* The table was not replaced: kept names of its live files would
         * change as it does, and keep nothing.  (Closed above: Windows
         * removes no name of a file held without delete sharing.) */
        if (remove_kept_links(rep_.kept, kept_links_))
            rep_.kept.clear();
    }
    if (failed()) {
        /* What was found, and the kept folder made (a copy stays). */
        rep_.items.clear();
        for (const std::string &f : found_)
            rep_.items.push_back({dbiREPAIRFOUND, f, 0});
        if (!rep_.kept.empty() && !dry_run_)
            rep_.items.push_back({dbiREPAIRKEPT, rep_.kept, 0});
        return rep_;
    }
    if (!sound_)
        report();
    return rep_;
}

} // namespace

std::string problems_base(const std::string &base) { return base + "_keyviol"; }

RepairReport repair_table_file(const std::string &db_path, bool dry_run,
                               const paradox::PackOptions &opt, bool kept_by_links)
{
    Repair r(db_path, dry_run, opt, kept_by_links);
    return r.run();
}

} // namespace engine

/* ---- the call ------------------------------------------------------------ */

using namespace engine;

extern "C" DBIResult DbiRepairTable(hDBIDb hDb, const char *pszTableName, BOOL16 bDryRun,
                                    DBIRepairState *peState, pfDBIRepairItem pfnItem,
                                    void *pClientData)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (peState)
        *peState = dbiREPAIRSOUND;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiRepairTable", &db))
        return r;
    std::string base;
    if (!table_base_name(pszTableName, &base))
        return fail(DBIERR_INVALIDPARAM, "DbiRepairTable: bad table name");
    RepairReport rep = repair_table_file(os::join(db->folder, base + ".DB"), bDryRun != 0);
    if (pfnItem)
        for (const RepairItem &i : rep.items) {
            REPAIRItemDesc d{i.item, i.text.c_str(), uint32_t(std::min<uint64_t>(i.count, UINT32_MAX))};
            pfnItem(&d, pClientData);
        }
    if (rep.result != DBIERR_NONE)
        return fail(rep.result, rep.text);
    if (peState)
        *peState = rep.state;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
