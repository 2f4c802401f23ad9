/*
 * Decodes the fields of a fixed-layout record and renders them as text for a dump. decode_value
 * makes a Value from the record's bytes without copying them: raw points into the record, so the
 * record's buffer must outlive each use of the Value. value_text then renders a Value with no file
 * access, which for a blob gives only its length. A blob's content goes through blob_cell, which
 * picks between decoded memo text (blob_bytes) and a length with a digest (blob_text); both take
 * the bytes from the leader in the record or from the .MB. No state is kept between calls.
 */
#include "paradox/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "paradox/codepage.h"
#include "paradox/hash.h"

namespace paradox {

using namespace fmt;

// True for an empty span too.
static bool all_zero(std::span<const uint8_t> b)
{
    for (uint8_t c : b)
        if (c)
            return false;
    return true;
}

Value decode_value(const Field &f, std::span<const uint8_t> rec)
{
    // The kind starts as blank, so a return before it is set reports a blank field; raw may still
    // be filled then.
    Value v;
    // The size is widened to size_t before the sum, so a large offset plus size is compared in
    // full before subspan relies on it.
    if (f.offset + size_t(f.size) > rec.size()) {
        v.kind = ValueKind::invalid;
        v.text = "field outside the record";
        return v;
    }
    std::span<const uint8_t> b = rec.subspan(f.offset, f.size);
    v.raw = b;
    switch (f.type) {
    case ft_short:
    case ft_long:
    case ft_autoinc:
    case ft_date:
    case ft_time: {
        std::optional<int64_t> x = decode_int(b);
        if (!x)
            return v;
        v.i = *x;
        v.kind = f.type == ft_date ? ValueKind::date
                 : f.type == ft_time ? ValueKind::time
                                     : ValueKind::integer;
        return v;
    }
    case ft_number:
    case ft_money:
    case ft_timestamp: {
        std::optional<double> x = decode_double(b);
        if (!x)
            return v;
        v.d = *x;
        v.kind = f.type == ft_timestamp ? ValueKind::timestamp : ValueKind::number;
        return v;
    }
    case ft_logical:
        if (b[0] == 0)
            return v;
        if (b[0] != logical_false && b[0] != logical_true) {
            v.kind = ValueKind::invalid;
            char s[32];
            std::snprintf(s, sizeof s, "logical byte 0x%02X", b[0]);
            v.text = s;
            return v;
        }
        v.kind = ValueKind::logical;
        v.b = b[0] == logical_true;
        return v;
    case ft_bcd: {
        // Three outcomes: no value is a blank, an empty string is bytes that are not BCD, anything
        // else is the digits.
        std::optional<std::string> x = decode_bcd(b);
        if (!x)
            return v;
        if (x->empty()) {
            v.kind = ValueKind::invalid;
            v.text = "not a BCD value";
            return v;
        }
        v.kind = ValueKind::bcd;
        v.text = *x;
        return v;
    }
    case ft_alpha: {
        size_t n = 0;
        // The first NUL ends the text, so a field whose first byte is 0 is blank whatever follows
        // it.
        while (n < b.size() && b[n])
            n++;
        if (n == 0)
            return v;
        v.kind = ValueKind::alpha;
        v.raw = b.first(n);
        return v;
    }
    case ft_bytes:
        if (all_zero(b))
            return v;
        v.kind = ValueKind::bytes;
        return v;
    default:
        if (is_blob_type(f.type) && f.size >= blob_pointer_size) {
            // The pointer takes the last blob_pointer_size bytes and the leader all before it; a
            // field of just that size has an empty leader. A smaller blob field falls through to
            // invalid.
            const size_t leader = f.size - blob_pointer_size;
            v.blob = read_blob_pointer(&b[leader]);
            v.raw = b.first(leader);
            // Both must be 0 for a blank: location 0 with a length is a value kept whole in the
            // leader.
            if (v.blob.location == 0 && v.blob.length == 0)
                return v;
            v.kind = ValueKind::blob;
            return v;
        }
        v.kind = ValueKind::invalid;
        v.text = "unknown field type";
        return v;
    }
}

std::string double_text(double d)
{
    char buf[64];
    // With no precision given, to_chars writes the shortest form that round-trips, whatever the
    // locale; 64 bytes hold any double so written.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string date_text(int64_t day)
{
    // A negative year gets its sign by hand because %04lld counts the minus in its width: year -5
    // must give -0005, not -005.
    const CivilDate c = civil_from_day_number(day);
    char buf[48];
    /* ISO 8601 expanded years for the few dates before year 1 seen in samples. */
    if (c.year < 0)
        std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02u", (long long)-c.year, c.month, c.day);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", (long long)c.year, c.month, c.day);
    return buf;
}

std::string time_text(int64_t ms)
{
    const int64_t s = ms / 1000, frac = ms % 1000;
    char buf[48];
    // Outside one day the raw count is printed, as 86400000ms. Inside it, 3725004 gives s = 3725
    // and frac = 4, so 01:02:05.004.
    if (ms < 0 || ms >= 86400000LL)
        return std::to_string(ms) + "ms";
    if (frac)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", (long long)(s / 3600),
                      (long long)(s / 60 % 60), (long long)(s % 60), (long long)frac);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (long long)(s / 3600),
                      (long long)(s / 60 % 60), (long long)(s % 60));
    return buf;
}

std::string timestamp_text(double ms)
{
    // The bound keeps llround and the int64_t arithmetic in range; NaN and infinities have no date
    // either.
    if (!std::isfinite(ms) || std::fabs(ms) > 1e17)
        return double_text(ms) + "ms";
    // Rounding comes before the split, so 86399999.6 becomes 00:00:00 of the next day and not a
    // time of 24 hours.
    const int64_t total = std::llround(ms);
    int64_t day = total / 86400000LL, in_day = total % 86400000LL;
    // Division truncates toward zero, so times before day 0 need a borrow: -1 gives day 0 and -1
    // ms, then day -1 and 86399999 ms, 23:59:59.999.
    if (in_day < 0) {
        in_day += 86400000LL;
        day--;
    }
    return date_text(day) + "T" + time_text(in_day);
}

static std::string hex(std::span<const uint8_t> b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::string value_text(const Value &v, uint16_t cp)
{
    switch (v.kind) {
    case ValueKind::blank: return "";
    case ValueKind::integer: return std::to_string(v.i);
    case ValueKind::number: return double_text(v.d);
    case ValueKind::date: return date_text(v.i);
    case ValueKind::time: return time_text(v.i);
    case ValueKind::timestamp: return timestamp_text(v.d);
    case ValueKind::logical: return v.b ? "true" : "false";
    case ValueKind::bcd: return v.text;
    case ValueKind::alpha: {
        std::string s;
        to_utf8(cp, v.raw, &s);
        return s;
    }
    case ValueKind::bytes: return hex(v.raw);
    case ValueKind::blob: return std::to_string(v.blob.length);
    case ValueKind::invalid: return "?" + v.text;
    }
    // Reached only with a kind outside the enum.
    return "";
}

MaybeError blob_text(const Value &v, BlobFile *mb, std::string *out)
{
    // The hash is carried from piece to piece, so it does not depend on how read_blob cuts the
    // blob. A blank blob gives length 0 and the basis itself. On an error *out is left as it was.
    uint64_t h = fnv1a64_basis;
    if (v.blob.location == 0) {
        /* Kept in the leader; the pointer's length was checked against it. */
        const size_t n = std::min<size_t>(v.blob.length, v.raw.size());
        h = fnv1a64(h, v.raw.first(n));
    } else {
        if (!mb)
            return Error{"", "blob-file-missing", -1, -1, "the blob file (.MB) is missing"};
        if (auto e = mb->read_blob(v.blob, [&](std::span<const uint8_t> piece) {
                h = fnv1a64(h, piece);
            }))
            return e;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%u:%016llx", unsigned(v.blob.length), (unsigned long long)h);
    *out = buf;
    return std::nullopt;
}

uint16_t text_code_page(const Header &h)
{
    return h.has_extension() && h.code_page != 0 ? h.code_page : default_code_page;
}

std::string name_text(const Header &h, std::string_view name)
{
    std::string s;
    to_utf8(text_code_page(h),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(name.data()), name.size()),
            &s);
    return s;
}

// Holds the whole blob in memory, unlike blob_text. After an error *out may hold the pieces that
// came before it, so use it only on success.
MaybeError blob_bytes(const Value &v, BlobFile *mb, std::vector<uint8_t> *out)
{
    out->clear();
    if (v.blob.location == 0) {
        /* Kept in the leader; the pointer's length was checked against it. */
        const size_t n = std::min<size_t>(v.blob.length, v.raw.size());
        out->assign(v.raw.begin(), v.raw.begin() + n);
        return std::nullopt;
    }
    if (!mb)
        return Error{"", "blob-file-missing", -1, -1, "the blob file (.MB) is missing"};
    out->reserve(v.blob.length);
    return mb->read_blob(v.blob, [&](std::span<const uint8_t> piece) {
        out->insert(out->end(), piece.begin(), piece.end());
    });
}

bool formatted_memo_text(std::span<const uint8_t> value, std::span<const uint8_t> *text)
{
    /* The bounds: a count of parts that real values stay far below, and
     * every size inside the value. */
    constexpr uint32_t parts_max = 255;
    if (value.size() < 8)
        return false;
    const uint32_t parts = le32(value.data());
    const uint32_t size = le32(value.data() + 4);
    if (parts < 1 || parts > parts_max || size < 1)
        return false;
    // Each further part has a 6-byte entry after the 8-byte head: 3 parts put the text at 8 + 12 =
    // 20, and with size 5 the value needs at least 25 bytes. The 64-bit sum cannot wrap for any
    // 32-bit size.
    const uint64_t start = 8 + 6 * uint64_t(parts - 1);
    if (start + size > value.size())
        return false;
    std::span<const uint8_t> t = value.subspan(size_t(start), size);
    if (t.back() != 0)
        return false;
    // The last byte is known to be NUL, so the find succeeds; an earlier NUL cuts the text short.
    // The result is a view into value.
    const auto nul = std::find(t.begin(), t.end(), uint8_t(0));
    *text = t.first(size_t(nul - t.begin()));
    return true;
}

MaybeError blob_cell(const Field &f, const Value &v, BlobFile *mb, uint16_t cp, std::string *out,
                     bool *unread)
{
    if (unread)
        *unread = false;
    if (f.type != fmt::ft_memo && f.type != fmt::ft_fmt_memo)
        return blob_text(v, mb, out);
    std::vector<uint8_t> bytes;
    if (auto e = blob_bytes(v, mb, &bytes))
        return e;
    std::span<const uint8_t> text(bytes);
    // text views the local bytes, which must live until to_utf8 is done. When the layout does not
    // fit, blob_text reads the blob a second time for its digest.
    if (f.type == fmt::ft_fmt_memo && !formatted_memo_text(bytes, &text)) {
        if (unread)
            *unread = true;
        return blob_text(v, mb, out);
    }
    text = text.first(size_t(std::find(text.begin(), text.end(), uint8_t(0)) - text.begin()));
    to_utf8(cp, text, out);
    return std::nullopt;
}

std::string csv_field(const std::string &s, char separator)
{
    // The closing NUL ends the set for find_first_of and is not itself a special character. With
    // separator ; a comma alone needs no quotes.
    const char special[] = {separator, '"', '\r', '\n', '\0'};
    if (s.find_first_of(special) == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        // A quote inside is doubled: a"b becomes "a""b".
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

} // namespace paradox
