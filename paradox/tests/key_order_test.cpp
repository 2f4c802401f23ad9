/*
 * The order of keys with evidence (paradox/key_order.h) against every real
 * index of the shared tables: the comparison never contradicts the order a
 * primary key or a maintained secondary index holds; every pair of byte
 * kinds that the rules of a sort order claim is seen deciding two
 * neighbouring keys of that sort order; and a secondary index made afresh
 * from its table's records (rebuild_secondary) holds exactly the entries,
 * in exactly the order, that the original engine wrote.  Skips when the
 * shared folder is absent (a fresh clone).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "paradox/key_order.h"
#include "paradox/repair.h"
#include "paradox/table.h"
#include "paradox/tests/shared_tables.h"
#include "tests/support/shared_data.h"

namespace {

using namespace paradox;
namespace fs = std::filesystem;

using shared_data::all_tables;
using shared_data::shared_tables;

using Pair = std::pair<ByteKind, ByteKind>;

/* The byte kinds at which two alpha keys of these fields are decided, or
 * false when they are decided elsewhere (another type, or equal). */
bool deciding_kinds(const Header &h, size_t fields, const uint8_t *a, const uint8_t *b, Pair *out)
{
    uint32_t at = 0;
    for (size_t i = 0; i < fields && i < h.fields.size(); i++) {
        const Field &f = h.fields[i];
        uint32_t k = 0;
        while (k < f.size && a[at + k] == b[at + k])
            k++;
        if (k < f.size) {
            if (f.type != fmt::ft_alpha)
                return false;
            const uint8_t x = std::min(a[at + k], b[at + k]), y = std::max(a[at + k], b[at + k]);
            *out = {byte_kind(x), byte_kind(y)};
            return true;
        }
        at += f.size;
    }
    return false;
}

struct Evidence {
    /* sort order -> deciding pair -> neighbouring keys it decided */
    std::map<uint8_t, std::map<Pair, unsigned>> seen;
    unsigned known = 0, unknown = 0;
};

/* Every neighbouring pair of keys in chain order: the comparison says
 * "less" or "unknown", never "equal" or "greater". */
void walk_keys(BlockFile &f, size_t fields, const std::string &what, Evidence &ev)
{
    const Header &h = f.header();
    KeyComparer order(h, fields);
    std::vector<uint8_t> prev;
    MaybeError e = f.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            std::span<const uint8_t> r = b.record(i);
            std::vector<uint8_t> key(r.begin(), r.begin() + order.size());
            if (!prev.empty()) {
                const KeyCompare c = order.compare(prev.data(), key.data());
                EXPECT_TRUE(c == KeyCompare::less || c == KeyCompare::unknown)
                    << what << ": block " << b.number << " record " << i
                    << ": the rules contradict the order the file holds";
                (c == KeyCompare::unknown ? ev.unknown : ev.known)++;
                Pair p;
                if (deciding_kinds(h, fields, prev.data(), key.data(), &p))
                    ev.seen[h.sort_order][p]++;
            }
            prev = std::move(key);
        }
        return true;
    });
    EXPECT_FALSE(e) << what << ": " << e->message();
}

/* A file's entries in chain order, the last `drop` bytes of each left out. */
std::vector<std::vector<uint8_t>> entries(BlockFile &f, size_t drop)
{
    std::vector<std::vector<uint8_t>> out;
    f.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            out.emplace_back(b.record(i).begin(), b.record(i).end() - drop);
        return true;
    });
    return out;
}

} // namespace

TEST(KeyOrder, RulesReproduceEveryRealIndexAndEachClaimedPairIsSeen)
{
    const std::vector<std::string> tables = all_tables();
    if (tables.empty())
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared_tables());
    Evidence ev;
    unsigned rebuilt = 0, rebuilt_ignoring_case = 0, not_rebuilt = 0;
    for (const std::string &path : tables) {
        const std::string rel = fs::relative(path, shared_tables()).generic_string();
        Table t;
        if (t.open(path) || t.encrypted() || t.verify())
            continue;   /* the damaged and the scrambled: their order proves nothing */
        const Header &h = t.header();
        if (h.file_type == fmt::type_db_keyed)
            walk_keys(t.db(), h.key_fields, rel, ev);
        for (SecondaryIndex &s : t.secondary_indexes()) {
            if (!s.maintained())
                continue;
            const std::string what = rel + " " + s.x_member.file_name;
            walk_keys(s.x, s.x.header().key_fields, what, ev);
            /* Made afresh from the table's own records: the same entries. */
            std::vector<uint8_t> made;
            const std::string why =
                rebuild_secondary(h, t.db().reader(), s.x, size_t(64) << 20, &made);
            if (!why.empty()) {
                /* The rules come from these files: each of their indexes can be made. */
                ADD_FAILURE() << what << ": not made afresh: " << why;
                not_rebuilt++;
                continue;
            }
            BlockFile nx;
            const FileKind kind =
                s.x.header().file_type == fmt::type_xg_maintained ? FileKind::xg : FileKind::x;
            ASSERT_FALSE(nx.open(memory_reader(made), what, kind)) << what;
            EXPECT_EQ(nx.header().records, s.x.header().records) << what;
            EXPECT_TRUE(entries(nx, 2) == entries(s.x, 2))
                << what << ": made afresh, it differs from the index the original engine wrote";
            rebuilt++;
            if (s.x.header().raw[fmt::h_ri_flags] & 1)
                rebuilt_ignoring_case++;
        }
    }
    /* Each pair the rules claim is seen deciding in the files of its sort
     * order: no rule rests on nothing. */
    for (const SortOrderRules &r : sort_order_rules())
        for (const Pair &p : r.pairs)
            EXPECT_GT(ev.seen[r.code][p], 0u)
                << r.name << ": " << byte_kind_name(p.first) << " < " << byte_kind_name(p.second)
                << " is claimed, but no real index shows it";
    EXPECT_GT(ev.known, 10000u);
    EXPECT_GT(rebuilt, 10u);
    EXPECT_GT(rebuilt_ignoring_case, 0u) << "no case-insensitive index was made afresh";
    std::printf("keys: %u neighbouring pairs ordered by the rules, %u left unknown; secondary "
                "indexes made afresh: %u (%u ignoring case), %u not\n",
                ev.known, ev.unknown, rebuilt, rebuilt_ignoring_case, not_rebuilt);
    for (const auto &[code, pairs] : ev.seen) {
        std::printf("sort order 0x%02X:", code);
        for (const auto &[p, n] : pairs)
            std::printf(" [%s < %s] %u;", byte_kind_name(p.first), byte_kind_name(p.second), n);
        std::printf("\n");
    }
}
