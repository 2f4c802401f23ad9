/*
 * paradox/record.h - the values of a record's fields.
 *
 * decode_value() turns a field's bytes into a Value; value_text()
 * gives the text form pdxtool dump prints: numbers in their shortest
 * round-trip form, ISO 8601 dates and times, true/false, "" for blank.
 */
#ifndef PDXKEEP_PARADOX_RECORD_H
#define PDXKEEP_PARADOX_RECORD_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format.h"
#include "paradox/table.h"

namespace paradox {

enum class ValueKind {
    blank,
    integer,    /* S, I, + */
    number,     /* N, $ */
    date,       /* D: i = day number */
    time,       /* T: i = ms since midnight */
    timestamp,  /* @: d = ms since day 0 */
    logical,    /* L */
    bcd,        /* #: text = decimal digits */
    alpha,      /* A: bytes in the table's code page, up to the first NUL */
    bytes,      /* Y */
    blob,       /* M B F O G: pointer and leader */
    invalid,    /* bytes that are no value of the type (text says why) */
};

struct Value {
    ValueKind kind = ValueKind::blank;
    int64_t i = 0;
    double d = 0;
    bool b = false;
    std::string text;
    std::span<const uint8_t> raw;       /* alpha, bytes, blob leader */
    fmt::BlobPointer blob{};
};

Value decode_value(const Field &f, std::span<const uint8_t> rec);

/* Text of a non-blob value (UTF-8; alpha converted from code page cp). */
std::string value_text(const Value &v, uint16_t cp);

/* Shortest text that reads back as the same double. */
std::string double_text(double d);
std::string date_text(int64_t day_number);          /* 2003-06-10 */
std::string time_text(int64_t ms);                  /* 11:11:11, 11:11:11.250 */
std::string timestamp_text(double ms);              /* 2003-06-10T11:11:11 */

/* A blob's text for dump: "<length>:<fnv1a64 hex of its bytes>" (FNV-1a,
 * paradox/hash.h).  Reads the bytes from the leader or the .MB. */
MaybeError blob_text(const Value &v, BlobFile *mb, std::string *out);

/* ---- text of a table -------------------------------------------------- */

/* The code page a table's text is in: the header's (0x6A), or
 * default_code_page when it names none (3.x headers, or 0). */
uint16_t text_code_page(const Header &h);
/* A name inside a table (a field's, an index's) in UTF-8, decoded from
 * the table's code page: every command decodes its names here. */
std::string name_text(const Header &h, std::string_view name);

/* The bytes of a blob value: from the leader (location 0) or the .MB
 * (Error "blob-file-missing" when the table has none). */
MaybeError blob_bytes(const Value &v, BlobFile *mb, std::vector<uint8_t> *out);

/* The text of a formatted memo (F): the value is its text and, after
 * it, how the text is formatted (fonts, paragraphs), as the engine of
 * Paradox 5 and 7 writes it (docs/format.md, "Formatted memos"):
 *   u32 n           the number of parts, the text first (1..255)
 *   u32 size        the text's part: its bytes, a NUL at the end
 *   n - 1 times:    u16 kind, u32 size of each further part
 *   the text, then the other parts
 * *text gets the text's bytes up to its NUL (in the table's code page);
 * false when the value is not laid out so (then nothing is read as text). */
bool formatted_memo_text(std::span<const uint8_t> value, std::span<const uint8_t> *text);

/* What dump writes for a blob field's value: a memo's text, and a
 * formatted memo's, decoded with cp (up to a NUL, which a memo does not
 * hold); "<length>:<digest>" (blob_text) for binary, OLE and graphic
 * values, and for a formatted memo whose layout is not the one above
 * (*unread then set). */
MaybeError blob_cell(const Field &f, const Value &v, BlobFile *mb, uint16_t cp,
                     std::string *out, bool *unread = nullptr);

/* One CSV field (RFC 4180): quoted when it holds the separator, a quote,
 * CR or LF. */
std::string csv_field(const std::string &s, char separator = ',');

} // namespace paradox

#endif
