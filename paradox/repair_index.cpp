/*
 * paradox/repair_index.cpp - a maintained secondary index made afresh over
 * a repaired table's records, where the evidence allows it (see
 * rebuild_secondary in repair.h; "Secondary indexes in a repair" in
 * docs/format.md).
 */
#include "paradox/key_order.h"
#include "paradox/pack_writers.h"
#include "paradox/repair.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

namespace paradox {

using namespace fmt;

namespace {

/* 0x55 of a .XG: bit 0 set, the index ignores case and keeps its alpha
 * values in capitals (80 of 80 such files); 0 in every .Xnn.  The other
 * values seen (0x11 with a descending field, 0x21 going with unique
 * values) say what no file shows how to rebuild. */
constexpr uint8_t flags_plain = 0x00;
constexpr uint8_t flags_ignore_case = 0x01;

/* The sort order under which small letters above 0x7F are seen kept as
 * they are in an index that ignores case (23 byte values, 153 times); for
 * any other, how they are stored is not known. */
constexpr uint8_t high_letters_seen = 0x4C;

void to_capitals(uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = uint8_t(p[i] - 32);
}

} // namespace

std::string rebuild_secondary(const Header &db, const Reader &saved, BlockFile &old_x,
                              size_t budget, std::vector<uint8_t> *out)
{
    const Header &xh = old_x.header();
    const size_t nf = xh.fields.size(), p = db.key_fields;
    if (db.file_type != type_db_keyed)
        return "a maintained index of a table without a key";
    if (xh.file_type != type_x_maintained && xh.file_type != type_xg_maintained)
        return "it is not maintained: the places of the records it names change";
    if (nf < p + 2 || xh.key_fields != nf - 1 || xh.fields.back().type != ft_short ||
        xh.fields.back().size != 2)
        return "its fields are not a maintained index's";
    const size_t m = nf - 1 - p;
    for (size_t i = 0; i < p; i++)
        if (xh.fields[m + i].type != db.fields[i].type || xh.fields[m + i].size != db.fields[i].size)
            return "its fields do not end with the table's key";
    const uint8_t flags = xh.raw.size() > h_ri_flags ? xh.raw[h_ri_flags] : 0;
    if (flags != flags_plain && flags != flags_ignore_case)
        return "its flags (0x55 = " + std::to_string(flags) +
               ") are of a kind no file shows how to rebuild";
    const bool ignore_case = flags == flags_ignore_case;

    /* Which column each secondary field copies: the one its field number
     * names where the types agree (the layout real files show), else the
     * field of that ID, else the one column of that type and size. */
    std::vector<size_t> column(m);
    bool by_number = true;
    for (size_t j = 0; j < m; j++) {
        const Field &f = xh.fields[j];
        if (xh.has_extension() && (f.number & 0x8000))
            return "field " + std::to_string(j + 1) + " is in descending order, which no rule "
                   "covers";
        auto fits = [&](size_t c) {
            return c < db.fields.size() && db.fields[c].type == f.type && db.fields[c].size == f.size;
        };
        size_t c = db.fields.size();
        if (f.number >= 1 && fits(f.number - 1u)) {
            c = f.number - 1u;
        } else {
            by_number = false;
            for (size_t i = 0; i < db.fields.size() && c == db.fields.size(); i++)
                if (db.has_extension() && db.fields[i].number == f.number && fits(i))
                    c = i;
            if (c == db.fields.size()) {
                size_t found = 0;
                for (size_t i = 0; i < db.fields.size(); i++)
                    if (fits(i)) {
                        c = i;
                        found++;
                    }
                if (found != 1)
                    return "which column its field " + std::to_string(j + 1) +
                           " copies cannot be told";
            }
        }
        if (is_blob_type(db.fields[c].type))
            return "it indexes a blob field";
        column[j] = c;
    }

    /* The entries of the records saved: secondary values (in capitals where
     * the index ignores case), primary key, Blk Num. */
    const uint32_t xrs = xh.record_size, seclen = xh.fields[m].offset, klen = db.key_size();
    if (uint64_t(db.records) * xrs > budget)
        return "it would take more memory than the repair allows (" +
               std::to_string(uint64_t(db.records) * xrs) + " bytes)";
    BlockFile records;
    if (MaybeError e = records.open(saved, "the records saved", FileKind::db))
        return e->message();
    std::vector<uint8_t> entries;
    entries.reserve(size_t(records.header().records) * xrs);
    std::string why;
    MaybeError we = records.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            const uint8_t *r = b.record(i).data();
            const size_t at = entries.size();
            entries.resize(at + xrs, 0);
            uint8_t *e = &entries[at];
            for (size_t j = 0; j < m; j++) {
                const Field &df = db.fields[column[j]];
                uint8_t *to = e + xh.fields[j].offset;
                std::memcpy(to, r + df.offset, df.size);
                if (ignore_case && df.type == ft_alpha) {
                    for (uint32_t k = 0; k < df.size; k++)
                        if (to[k] >= 0x80 && db.sort_order != high_letters_seen && why.empty())
                            why = "it ignores case, and how it stores the letters above 0x7F "
                                  "of sort order " + sort_order_text(db.sort_order, db.sort_name) +
                                  " no file shows";
                    to_capitals(to, df.size);
                }
            }
            std::memcpy(e + seclen, r, klen);
            encode_index_word(1, e + xrs - 2);
        }
        return true;
    });
    if (we)
        return we->message();
    if (!why.empty())
        return why;
    const size_t n = entries.size() / xrs;

    /* The mapping shown by the old entries: each whose record was saved
     * holds that record's values. */
    std::unordered_map<std::string, size_t> by_key;
    for (size_t i = 0; i < n; i++)
        by_key.emplace(std::string(reinterpret_cast<const char *>(&entries[i * xrs + seclen]), klen), i);
    uint64_t agreeing = 0;
    std::string differs;
    MaybeError oe = old_x.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count && differs.empty(); i++) {
            const uint8_t *r = b.record(i).data();
            auto it = by_key.find(std::string(reinterpret_cast<const char *>(r + seclen), klen));
            if (it == by_key.end())
                continue;
            if (std::memcmp(r, &entries[it->second * xrs], seclen) != 0)
                differs = "its entry in block " + std::to_string(b.number) +
                          " holds other values than the columns it is taken to copy";
            else
                agreeing++;
        }
        return differs.empty();
    });
    if (!differs.empty())
        return differs;
    if ((oe || agreeing == 0) && !by_number)
        return "no entry of it can be read to show which columns it copies";

    /* Their order, as far as the evidence decides. */
    KeyComparer order(xh, xh.key_fields);
    std::vector<uint32_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0u);
    std::string unknown;
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        const KeyCompare c = order.compare(&entries[size_t(a) * xrs], &entries[size_t(b) * xrs]);
        if (c == KeyCompare::unknown && unknown.empty())
            unknown = order.why_unknown(&entries[size_t(a) * xrs], &entries[size_t(b) * xrs]);
        return c == KeyCompare::less;
    });
    if (!unknown.empty())
        return "its order cannot be restored: " + unknown;

    /* The new .X: its header with the counts made to fit, blocks full. */
    const uint32_t cap = xh.capacity(), bs = xh.block_size();
    if (cap == 0)
        return "a record of it is larger than a block";
    const uint64_t blocks = n == 0 ? 1 : (n + cap - 1) / cap;
    if (blocks > max_blocks)
        return "it would need more than 65,535 blocks";
    out->assign(xh.header_size + size_t(blocks) * bs, 0);
    std::vector<uint8_t> h = xh.raw;
    put_le32(&h[h_records], uint32_t(n));
    put_header_blocks(h, uint16_t(blocks));
    std::memcpy(out->data(), h.data(), h.size());
    for (uint64_t k = 0; k < blocks; k++) {
        uint8_t *b = out->data() + xh.header_size + size_t(k) * bs;
        const uint32_t c = uint32_t(std::min<uint64_t>(cap, n - std::min<uint64_t>(n, k * cap)));
        for (uint32_t i = 0; i < c; i++)
            std::memcpy(b + block_header_size + size_t(i) * xrs,
                        &entries[size_t(idx[size_t(k * cap + i)]) * xrs], xrs);
        put_block_header(b, k + 1 < blocks ? uint16_t(k + 2) : 0, uint16_t(k), c, xrs);
    }
    return "";
}

} // namespace paradox
