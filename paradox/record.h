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

/* One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF. */
std::string csv_field(const std::string &s);

} // namespace paradox

#endif
