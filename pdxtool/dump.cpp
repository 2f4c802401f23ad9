/*
 * pdxtool dump: the records of a table as CSV (RFC 4180, CRLF line ends):
 * a line of field names, then one line per record in chain order.  Text
 * is decoded from the table's code page into UTF-8, and written as UTF-8
 * or, with --encoding, in another code page (the console's own writes
 * every character whatever it is set to).
 */
#include <cstdlib>

#include "paradox/codepage.h"
#include "paradox/record.h"
#include "paradox/table.h"
#include "pdxtool/commands.h"
#include "pdxtool/console.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

namespace pdxtool {

using namespace paradox;

namespace {

/* The damaged blobs named one by one, up to this many; the rest counted. */
constexpr size_t blobs_named_max = 20;

/* --encoding: "utf-8", "65001" (0 here) or a code page that
 * paradox/codepage.h converts. */
bool parse_encoding(const std::string &s, uint16_t *cp)
{
    if (s == "utf-8" || s == "UTF-8" || s == "utf8" || s == "65001") {
        *cp = 0;
        return true;
    }
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long n = std::strtoul(s.c_str(), nullptr, 10);
    if (n > 0xFFFF || !code_page_supported(uint16_t(n)))
        return false;
    *cp = uint16_t(n);
    return true;
}

/* --separator: one character, or "tab". */
bool parse_separator(const std::string &s, char *sep)
{
    if (s == "tab" || s == "\\t" || s == "\t") {
        *sep = '\t';
        return true;
    }
    if (s.size() != 1 || s[0] == '"' || s[0] == '\r' || s[0] == '\n' ||
        (uint8_t(s[0]) & 0x80) != 0)
        return false;
    *sep = s[0];
    return true;
}

} // namespace

int run_dump(const Args &args)
{
    Scanned sc;
    if (std::string e = scan(args, {"--encoding", "--separator"}, {}, &sc); !e.empty())
        return usage_error("dump", e);
    if (sc.positional.size() != 1)
        return usage_error("dump", "dump takes one table");
    uint16_t out_cp = 0;
    if (const std::string *e = option(sc, "--encoding"); e && !parse_encoding(*e, &out_cp))
        return usage_error("dump", "--encoding takes 65001 (utf-8), 1251, 866, 1252, 850 or 437");
    char sep = ',';
    if (const std::string *s = option(sc, "--separator"); s && !parse_separator(*s, &sep))
        return usage_error("dump", "--separator takes one character such as , or ;, or tab");
    const std::string &path = sc.positional[0];
    Console &con = console();
    if (refused_as_unfinished("dump", path))
        return exit_failed;
    Table t;
    if (auto e = t.open(path)) {
        con.error("pdxtool dump: " + e->message());
        return exit_failed;
    }
    const Header &h = t.header();
    if (h.encrypted) {
        con.error("pdxtool dump: " + path +
                  ": the table is encrypted; its records cannot be read without unscrambling");
        return exit_failed;
    }
    const uint16_t cp = text_code_page(h);
    if (!h.has_extension() || h.code_page == 0)
        con.error("pdxtool dump: " + path + ": the header names no code page; text read as " +
                  std::to_string(cp));
    else if (!code_page_supported(cp))
        con.error("pdxtool dump: " + path + ": code page " + std::to_string(cp) +
                  " is not converted; bytes outside ASCII appear as \\xHH escapes");
    con.set_output_code_page(out_cp);

    std::string line;
    for (size_t i = 0; i < h.fields.size(); i++)
        line += (i ? std::string(1, sep) : "") + csv_field(name_text(h, h.fields[i].name), sep);
    con.data_utf8(line + "\r\n");

    std::string text;
    /* Without its blob file a table still has every record: those cells
     * that point into it stay empty, and the exit status says so.  A blob
     * that does not read is named, its cell left empty, and the dump goes
     * on: the other values are as good as ever. */
    bool mb_missing = false;
    size_t bad_blobs = 0, unread = 0;
    uint64_t record = 0;
    auto e = t.for_each_block([&](const Block &b) {
        for (uint32_t r = 0; r < b.record_count; r++) {
            record++;
            std::span<const uint8_t> rec = b.record(r);
            line.clear();
            for (size_t i = 0; i < h.fields.size(); i++) {
                const Field &f = h.fields[i];
                Value v = decode_value(f, rec);
                text.clear();
                if (v.kind == ValueKind::blob && v.blob.location != 0 && !t.blob_file()) {
                    mb_missing = true;
                } else if (v.kind == ValueKind::blob) {
                    bool layout_unknown = false;
                    if (auto be = blob_cell(f, v, t.blob_file(), cp, &text, &layout_unknown)) {
                        text.clear();
                        if (bad_blobs++ < blobs_named_max)
                            con.error_utf8("pdxtool dump: " + engine_text_to_utf8(path) +
                                           ": record " + std::to_string(record) + ", field " +
                                           name_text(h, f.name) + ": the blob is damaged (" +
                                           engine_text_to_utf8(be->message()) +
                                           "); its cell is left empty");
                    } else if (layout_unknown && unread++ == 0) {
                        con.error_utf8("pdxtool dump: " + engine_text_to_utf8(path) + ": record " +
                                       std::to_string(record) + ", field " +
                                       name_text(h, f.name) +
                                       ": a formatted memo laid out in a way pdxtool does not "
                                       "read; its length and digest are written instead of its "
                                       "text (and so for any other such value)");
                    }
                } else {
                    text = value_text(v, cp);
                }
                line += (i ? std::string(1, sep) : "") + csv_field(text, sep);
            }
            line += "\r\n";
            con.data_utf8(line);
        }
        return true;
    });
    int status = exit_ok;
    if (e) {
        con.error("pdxtool dump: " + e->message());
        status = exit_failed;
    }
    if (bad_blobs > blobs_named_max)
        con.error("pdxtool dump: " + path + ": " + std::to_string(bad_blobs - blobs_named_max) +
                  " more damaged blobs, their cells left empty (" + std::to_string(bad_blobs) +
                  " in all)");
    if (bad_blobs)
        status = exit_failed;
    if (mb_missing) {
        con.error("pdxtool dump: " + path +
                  ": the blob file (.MB) is missing; the cells of values kept there are empty");
        status = exit_failed;
    }
    if (con.replaced())
        con.error("pdxtool dump: " + std::to_string(con.replaced()) + " characters have no place " +
                  "in code page " + std::to_string(out_cp) + " and were written as ?");
    return status;
}

} // namespace pdxtool
