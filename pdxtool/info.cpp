/*
 * Reports what a table's header, family and indexes say about it, one labelled line after another.
 * run_info scans the arguments, turns away a table with an unfinished pack, copy or restore, opens
 * it and gathers the report in one string that is written only at the end. A wrong command line or
 * a table that does not open therefore leaves an error and no part of a report.
 */
#include <cstdio>

#include "os/file.h"
#include "paradox/codepage.h"
#include "paradox/pack.h"
#include "paradox/table.h"
#include "paradox/record.h"
#include "pdxtool/commands.h"
#include "pdxtool/console.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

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

int run_info(const Args &args)
{
    Scanned sc;
    if (std::string e = scan(args, {}, {}, &sc); !e.empty())
        return usage_error("info", e);
    if (sc.positional.size() != 1)
        return usage_error("info", "info takes one table");
    const std::string &path = sc.positional[0];
    // Has to come before the table is opened: files of a family that is only half replaced do not
    // belong together, and figures taken from them would mislead.
    if (refused_as_unfinished("info", path))
        return exit_failed;
    Table t;
    if (auto e = t.open(path)) {
        console().error("pdxtool info: " + e->message());
        return exit_failed;
    }
    const Header &h = t.header();
    char buf[256];
    std::string s;
    /* The path in UTF-8 like the names from inside the table, so that the
     * text is in one encoding. */
    s += "table:        " + engine_text_to_utf8(path) + "\n";
    s += "version:      " + std::to_string(h.version) + " (" + fmt::version_name(h.version) + ")\n";
    s += "file type:    " + std::to_string(h.file_type) + " (" + file_type_text(h.file_type) + ")\n";
    s += "block size:   " + std::to_string(h.block_size()) + " bytes\n";
    s += "record size:  " + std::to_string(h.record_size) + " bytes (" +
         std::to_string(h.capacity()) + " records a block)\n";
    s += "records:      " + std::to_string(h.records) + "\n";
    // The difference is taken only when the file has at least as many blocks as are in use: 12 and
    // 10 give 2 free, while 10 and 12 give 0 instead of a number below zero.
    s += "blocks:       " + std::to_string(h.blocks_used) + " in use, " +
         std::to_string(h.blocks_file) + " in the file, " +
         std::to_string(h.blocks_file >= h.blocks_used ? h.blocks_file - h.blocks_used : 0) +
         " free\n";
    /* What a pack would give back, the .MB included (a walk of the records). */
    PackPlan plan;
    // An encrypted table never reaches plan_pack; its refusal is made here and plan stays
    // unfilled. plan may be read only where pc.ok() holds.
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
        // This figure comes from the table and not from the plan, so a table that would be refused
        // still gets one.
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
        // A field type that is not known gives a null ti; its row then shows ? for letter and name
        // but keeps its number and size. The field's name is added outside buf, so the 256 bytes
        // do not limit it.
        std::snprintf(buf, sizeof buf, "  %3zu  %c  %-16s %5u  ", i + 1, ti ? ti->letter : '?',
                      ti ? ti->name : "?",
                      unsigned(f.type == fmt::ft_bcd ? f.size_byte : f.size));
        // The key is made of the leading fields: with key_fields 2, rows 1 and 2 are marked.
        s += buf + name_text(h, f.name) + (i < h.key_fields ? "  (key)" : "") + "\n";
    }
    s += "keys:         " + std::to_string(h.key_fields);
    // Bounded by both counts, so a key_fields larger than the field list cannot index past its
    // end. Keys A and B give "2 (A, B)"; no key gives just "0".
    for (size_t i = 0; i < h.key_fields && i < h.fields.size(); i++)
        s += (i ? ", " : " (") + name_text(h, h.fields[i].name) + (i + 1 == h.key_fields ? ")" : "");
    s += "\n";
    s += "family:      ";
    for (const FamilyMember &m : t.family())
        s += " " + engine_text_to_utf8(m.file_name);
    s += "\n";
    for (SecondaryIndex &x : t.secondary_indexes())
        s += "index:        " + engine_text_to_utf8(os::file_part(x.x_member.file_name)) +
             (x.maintained() ? " (maintained)" : " (not maintained)") +
             (x.x.header().index_name.empty() ? "" : " " + name_text(h, x.x.header().index_name)) +
             "\n";
    /* Line by line: a name from inside the table is outside input, and
     * a control character in it must not make a line of its own. */
    for (size_t at = 0; at < s.size();) {
        // The search finds a newline on every turn, because the last piece added, the family line
        // or an index line, ends in one.
        const size_t end = s.find('\n', at);
        console().line_utf8(s.substr(at, end - at));
        at = end + 1;
    }
    return exit_ok;
}

} // namespace pdxtool
