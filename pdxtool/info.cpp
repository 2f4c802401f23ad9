#include <cstdio>

#include "os/file.h"
#include "paradox/codepage.h"
#include "paradox/pack.h"
#include "paradox/table.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

static const char *file_type_text(uint8_t t)
{
    switch (t) {
    case fmt::type_db_keyed: return "keyed table";
    case fmt::type_db_unkeyed: return "unkeyed table";
    default: return "?";
    }
}

static std::string field_name(const Header &h, const Field &f)
{
    std::string s;
    to_utf8(h.code_page ? h.code_page : default_code_page,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(f.name.data()), f.name.size()),
            &s);
    return s;
}

int run_info(const Args &args)
{
    if (args.size() != 1) {
        err("usage: pdxtool info TABLE.db\n");
        return exit_usage;
    }
    if (refused_as_unfinished("info", args[0]))
        return exit_failed;
    Table t;
    if (auto e = t.open(args[0])) {
        err("pdxtool info: " + e->message() + "\n");
        return exit_failed;
    }
    const Header &h = t.header();
    char buf[256];
    std::string s;
    s += "table:        " + args[0] + "\n";
    s += "version:      " + std::to_string(h.version) + " (" + fmt::version_name(h.version) + ")\n";
    s += "file type:    " + std::to_string(h.file_type) + " (" + file_type_text(h.file_type) + ")\n";
    s += "block size:   " + std::to_string(h.block_size()) + " bytes\n";
    s += "record size:  " + std::to_string(h.record_size) + " bytes (" +
         std::to_string(h.capacity()) + " records a block)\n";
    s += "records:      " + std::to_string(h.records) + "\n";
    s += "blocks:       " + std::to_string(h.blocks_used) + " in use, " +
         std::to_string(h.blocks_file) + " in the file, " +
         std::to_string(h.blocks_file >= h.blocks_used ? h.blocks_file - h.blocks_used : 0) +
         " free\n";
    /* What a pack would give back, the .MB included (a walk of the records). */
    PackPlan plan;
    PackCheck pc = h.encrypted ? PackCheck{PackRefusal::encrypted, "encrypted"} : plan_pack(t, &plan);
    if (pc.ok()) {
        const uint64_t db_bytes = plan.db_bytes_freed(h);
        s += "pack gives back: " + std::to_string(db_bytes + plan.mb_bytes_freed()) + " bytes\n";
        s += "  .DB:        " + std::to_string(plan.blocks_before) + " -> " +
             std::to_string(plan.blocks_after) + " blocks (" + std::to_string(db_bytes) +
             " bytes)\n";
        if (plan.has_mb)
            s += "  " + blob_gain_text(plan) + "\n";
    } else {
        s += "pack gives back: " + std::to_string(t.reclaimable_bytes()) +
             " bytes of the .DB; a pack would be refused (" + pc.text + ")\n";
    }
    if (h.has_extension())
        s += "code page:    " + std::to_string(h.code_page) +
             (code_page_supported(h.code_page) ? "" : " (not converted)") + "\n";
    else
        s += "code page:    not recorded (3.x)\n";
    std::snprintf(buf, sizeof buf, "sort order:   0x%02X%s%s\n", h.sort_order,
                  h.sort_name.empty() ? "" : " ", h.sort_name.c_str());
    s += buf;
    s += std::string("encrypted:    ") + (h.encrypted ? "yes" : "no") + "\n";
    s += "fields:       " + std::to_string(h.fields.size()) + "\n";
    for (size_t i = 0; i < h.fields.size(); i++) {
        const Field &f = h.fields[i];
        const fmt::FieldTypeInfo *ti = fmt::field_type_info(f.type);
        std::snprintf(buf, sizeof buf, "  %3zu  %c  %-16s %5u  ", i + 1, ti ? ti->letter : '?',
                      ti ? ti->name : "?",
                      unsigned(f.type == fmt::ft_bcd ? f.size_byte : f.size));
        s += buf + field_name(h, f) + (i < h.key_fields ? "  (key)" : "") + "\n";
    }
    s += "keys:         " + std::to_string(h.key_fields);
    for (size_t i = 0; i < h.key_fields && i < h.fields.size(); i++)
        s += (i ? ", " : " (") + field_name(h, h.fields[i]) + (i + 1 == h.key_fields ? ")" : "");
    s += "\n";
    s += "family:      ";
    for (const FamilyMember &m : t.family())
        s += " " + m.file_name;
    s += "\n";
    for (SecondaryIndex &x : t.secondary_indexes())
        s += "index:        " + os::file_part(x.x_member.file_name) +
             (x.maintained() ? " (maintained)" : " (not maintained)") +
             (x.x.header().index_name.empty() ? "" : " " + x.x.header().index_name) + "\n";
    out(s);
    return exit_ok;
}

} // namespace pdxtool
