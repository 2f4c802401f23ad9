/*
 * paradox/pack_check.cpp - the checks before a pack (see pack_check.h,
 * and "When it refuses" in docs/format.md).
 */
#include "paradox/pack_check.h"

namespace paradox {

using namespace fmt;

const char *pack_refusal_name(PackRefusal r)
{
    switch (r) {
    case PackRefusal::none: return "none";
    case PackRefusal::damaged: return "damaged";
    case PackRefusal::encrypted: return "encrypted";
    case PackRefusal::write_protected: return "write-protected";
    case PackRefusal::needs_rebuild: return "marked for rebuild";
    case PackRefusal::index_unsupported: return "index not supported";
    case PackRefusal::too_large: return "index too large";
    case PackRefusal::blob_shared: return "blob shared by two records";
    }
    return "unknown";
}

std::string PackStatus::message() const
{
    if (!io.ok())
        return os::describe(io, "pack");
    if (error)
        return error->message();
    return "ok";
}

Error pack_error(const std::string &file, const char *check, std::string text)
{
    Error e;
    e.file = file;
    e.check = check;
    e.text = std::move(text);
    return e;
}

PackCheck refuse(PackRefusal r, std::string text) { return {r, std::move(text)}; }

PackCheck refuse(PackRefusal r, const Error &e) { return {r, e.message()}; }

/* 0x38 write protection; 0x14, 0x2A, 0x4F rebuild marks. */
static PackCheck check_flags(const Header &h, const std::string &name)
{
    if (h.raw.size() < common_header_end)
        return refuse(PackRefusal::damaged, name + ": header too short");
    if (h.raw[h_write_protect] != 0)
        return refuse(PackRefusal::write_protected, name + ": write protection is on (0x38)");
    if (h.raw[h_modified1] != 0 || h.raw[h_modified2] != 0 || h.raw[h_index_update] != 0)
        return refuse(PackRefusal::needs_rebuild,
                      name + ": marked as needing a rebuild (0x14, 0x2A or 0x4F)");
    return {};
}

/* A maintained .X of a keyed table: secondary fields, the primary
 * key fields exactly as in the .DB, then Blk Num (short). */
static PackCheck check_x_layout(const Header &db, BlockFile &x)
{
    const Header &h = x.header();
    const std::string &name = x.name();
    if (h.file_type != type_x_maintained && h.file_type != type_xg_maintained)
        return refuse(PackRefusal::index_unsupported,
                      name + ": secondary index is not maintained (type " +
                          std::to_string(h.file_type) + ")");
    if (db.file_type != type_db_keyed)
        return refuse(PackRefusal::index_unsupported,
                      name + ": maintained secondary index on a table without a key");
    size_t nf = h.fields.size(), kf = db.key_fields;
    if (nf < kf + 2 || h.key_fields != nf - 1)
        return refuse(PackRefusal::index_unsupported, name + ": unexpected field layout");
    const Field &hint = h.fields.back();
    if (hint.type != ft_short || hint.size != 2)
        return refuse(PackRefusal::index_unsupported, name + ": last field is not Blk Num");
    for (size_t i = 0; i < kf; i++) {
        const Field &a = h.fields[nf - 1 - kf + i], &b = db.fields[i];
        if (a.type != b.type || a.size_byte != b.size_byte)
            return refuse(PackRefusal::index_unsupported,
                          name + ": primary key fields differ from the table's");
    }
    if (h.records != db.records)
        return refuse(PackRefusal::index_unsupported,
                      name + ": " + std::to_string(h.records) + " entries for " +
                          std::to_string(db.records) + " records (out of date)");
    return {};
}

/* A verifier error on an index file that says the index does not match
 * its table (rather than that the file's own blocks are damaged). */
static bool is_index_mismatch(Table &t, const Error &e)
{
    if (e.kind != ErrorKind::index_mismatch || e.file == t.db().name())
        return false;
    bool index_file = t.primary_index() && e.file == t.primary_index()->name();
    for (auto &s : t.secondary_indexes())
        index_file = index_file || e.file == s.x.name() || (s.has_y && e.file == s.y.name());
    return index_file;
}

PackCheck check_before_walk(Table &t)
{
    const Header &db = t.header();
    const std::string &dbname = t.db().name();
    if (t.encrypted())
        return refuse(PackRefusal::encrypted, dbname + ": table is password protected");
    BlockFile *px = t.primary_index();
    if (px && px->header().encrypted)
        return refuse(PackRefusal::encrypted, px->name() + ": index is password protected");
    for (const auto &s : t.secondary_indexes())
        if (s.x.header().encrypted || (s.has_y && s.y.header().encrypted))
            return refuse(PackRefusal::encrypted, s.x.name() + ": index is password protected");

    if (PackCheck c = check_flags(db, dbname); !c.ok())
        return c;
    if (px)
        if (PackCheck c = check_flags(px->header(), px->name()); !c.ok())
            return c;
    for (auto &s : t.secondary_indexes()) {
        if (PackCheck c = check_flags(s.x.header(), s.x.name()); !c.ok())
            return c;
        if (s.has_y)
            if (PackCheck c = check_flags(s.y.header(), s.y.name()); !c.ok())
                return c;
    }

    if (db.file_type == type_db_keyed) {
        if (!px)
            return refuse(PackRefusal::index_unsupported,
                          dbname + ": keyed table without its primary index (.PX)");
        if (px->header().record_size != db.key_size() + 6)
            return refuse(PackRefusal::index_unsupported,
                          px->name() + ": entry size does not fit the table's key");
    } else if (px) {
        return refuse(PackRefusal::index_unsupported,
                      px->name() + ": primary index beside a table without a key");
    }
    for (auto &s : t.secondary_indexes())
        if (PackCheck c = check_x_layout(db, s.x); !c.ok())
            return c;
    return {};
}

PackCheck refusal_for(Table &t, const Error &e)
{
    if (e.kind == ErrorKind::blob_shared)
        return refuse(PackRefusal::blob_shared, e);
    return refuse(is_index_mismatch(t, e) ? PackRefusal::index_unsupported : PackRefusal::damaged,
                  e);
}

PackCheck check_packable_with(Table &t, const std::function<MaybeError(const Block &)> &observe)
{
    if (PackCheck c = check_before_walk(t); !c.ok())
        return c;
    VerifyResult vr;
    if (MaybeError e = t.verify(&vr, observe))
        return refusal_for(t, *e);
    return {};
}

PackCheck check_packable(Table &t) { return check_packable_with(t, nullptr); }

} // namespace paradox
