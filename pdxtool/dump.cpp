#include "paradox/codepage.h"
#include "paradox/record.h"
#include "paradox/table.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

/* The records as CSV (RFC 4180, CRLF line ends, UTF-8): a line of field
 * names, then one line per record in chain order. */
int run_dump(const Args &args)
{
    if (args.size() != 1) {
        err("usage: pdxtool dump TABLE.db\n");
        return exit_usage;
    }
    if (refused_as_unfinished("dump", args[0]))
        return exit_failed;
    Table t;
    if (auto e = t.open(args[0])) {
        err("pdxtool dump: " + e->message() + "\n");
        return exit_failed;
    }
    const Header &h = t.header();
    if (h.encrypted) {
        err("pdxtool dump: " + args[0] +
            ": the table is encrypted; its records cannot be read without unscrambling\n");
        return exit_failed;
    }
    uint16_t cp = h.code_page;
    if (!h.has_extension() || cp == 0) {
        cp = default_code_page;
        err("pdxtool dump: " + args[0] + ": the header names no code page; text read as " +
            std::to_string(cp) + "\n");
    } else if (!code_page_supported(cp)) {
        err("pdxtool dump: " + args[0] + ": code page " + std::to_string(cp) +
            " is not converted; bytes outside ASCII appear as \\xHH escapes\n");
    }
    std::string line;
    for (size_t i = 0; i < h.fields.size(); i++) {
        std::string name;
        const Field &f = h.fields[i];
        to_utf8(cp, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(f.name.data()),
                                             f.name.size()),
                &name);
        line += (i ? "," : "") + csv_field(name);
    }
    out(line + "\r\n");

    MaybeError failure;
    std::string text;
    /* Without its blob file a table still has every record: those cells
     * that point into it stay empty, and the exit status says so. */
    bool mb_missing = false;
    auto e = t.for_each_block([&](const Block &b) {
        for (uint32_t r = 0; r < b.record_count; r++) {
            std::span<const uint8_t> rec = b.record(r);
            line.clear();
            for (size_t i = 0; i < h.fields.size(); i++) {
                Value v = decode_value(h.fields[i], rec);
                if (v.kind == ValueKind::blob && v.blob.location != 0 && !t.blob_file()) {
                    mb_missing = true;
                    text.clear();
                } else if (v.kind == ValueKind::blob) {
                    if (auto be = blob_text(v, t.blob_file(), &text)) {
                        be->file = be->file.empty() ? args[0] : be->file;
                        be->block = b.number;
                        failure = be;
                        return false;
                    }
                } else {
                    text = value_text(v, cp);
                }
                line += (i ? "," : "") + csv_field(text);
            }
            line += "\r\n";
            out(line);
        }
        return true;
    });
    if (!e)
        e = failure;
    if (e) {
        err("pdxtool dump: " + e->message() + "\n");
        return exit_failed;
    }
    if (mb_missing) {
        err("pdxtool dump: " + args[0] +
            ": the blob file (.MB) is missing; the cells of values kept there are empty\n");
        return exit_failed;
    }
    return exit_ok;
}

} // namespace pdxtool
