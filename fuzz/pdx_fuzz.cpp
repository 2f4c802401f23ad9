/*
 * libFuzzer target over the Paradox reader: the header parser, the block
 * walks and the whole verifier (both ways it reads a .DB, which must
 * agree), with every record decoded.
 *
 * The first byte picks how the rest is used:
 *   0  one .DB
 *   1  .DB + .PX + .MB
 *   2  .DB + .PX + .X02 + .Y02 + .MB
 * Each file but the last is preceded by its length (u32, little-endian,
 * cut to what is left).
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/record.h"
#include "paradox/table.h"

using namespace paradox;

static std::vector<std::span<const uint8_t>> split(const uint8_t *p, size_t n, size_t parts)
{
    std::vector<std::span<const uint8_t>> out;
    for (size_t i = 0; i + 1 < parts; i++) {
        if (n < 4) {
            out.emplace_back(p, 0);
            continue;
        }
        size_t len = size_t(fmt::le32(p));
        p += 4;
        n -= 4;
        if (len > n)
            len = n;
        out.emplace_back(p, len);
        p += len;
        n -= len;
    }
    out.emplace_back(p, n);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned mode = data[0] % 3;
    static const char *names[3][5] = {
        {"F.DB"},
        {"F.DB", "F.PX", "F.MB"},
        {"F.DB", "F.PX", "F.X02", "F.Y02", "F.MB"},
    };
    const size_t parts = mode == 0 ? 1 : mode == 1 ? 3 : 5;
    std::vector<std::span<const uint8_t>> files = split(data + 1, size - 1, parts);
    auto sources = [&] {
        std::vector<FileSource> out;
        for (size_t i = 0; i < parts; i++)
            out.push_back({names[mode][i], memory_reader(files[i])});
        return out;
    };

    Table t;
    if (t.open_sources(sources()))
        return 0;
    VerifyResult r;
    MaybeError e = t.verify(&r);
    {
        /* The walk in chain order must come to the same verdict as the
         * pass in file order. */
        Table u;
        VerifyResult ru;
        if (u.open_sources(sources()))
            __builtin_trap();
        u.set_verify_memory(0);
        MaybeError eu = u.verify(&ru);
        if ((e ? e->message() : "") != (eu ? eu->message() : "") || r.warnings != ru.warnings)
            __builtin_trap();
    }
    (void)t.reclaimable_bytes();
    if (t.encrypted())
        return 0;
    const Header &h = t.header();
    (void)t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            for (const Field &f : h.fields) {
                Value v = decode_value(f, b.record(i));
                std::string s;
                if (v.kind == ValueKind::blob)
                    (void)blob_text(v, t.blob_file(), &s);
                else
                    s = value_text(v, h.code_page);
            }
        }
        return true;
    });
    if (BlockFile *px = t.primary_index())
        (void)check_index(*px, t.db());
    return 0;
}
