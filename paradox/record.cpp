#include "paradox/record.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "paradox/codepage.h"
#include "paradox/hash.h"

namespace paradox {

using namespace fmt;

static bool all_zero(std::span<const uint8_t> b)
{
    for (uint8_t c : b)
        if (c)
            return false;
    return true;
}

Value decode_value(const Field &f, std::span<const uint8_t> rec)
{
    Value v;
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
            const size_t leader = f.size - blob_pointer_size;
            v.blob = read_blob_pointer(&b[leader]);
            v.raw = b.first(leader);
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
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string date_text(int64_t day)
{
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
    if (!std::isfinite(ms) || std::fabs(ms) > 1e17)
        return double_text(ms) + "ms";
    const int64_t total = std::llround(ms);
    int64_t day = total / 86400000LL, in_day = total % 86400000LL;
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
    return "";
}

MaybeError blob_text(const Value &v, BlobFile *mb, std::string *out)
{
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

std::string csv_field(const std::string &s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

} // namespace paradox
