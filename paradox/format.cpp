/*
 * Converts field values between the big-endian bytes of a record and C++ values, and looks up
 * version names and field types. Integers, doubles and BCD each have a decoder and an encoder that
 * share one byte layout. The decoders return nullopt for a blank; for a wrong length the integer
 * and double ones do the same, while BCD gives an empty string. The date pair turns day numbers
 * into calendar dates and back. No call changes shared state, so they may come in any order.
 */
#include "paradox/format.h"

#include <cmath>

namespace paradox::fmt {

const char *version_name(uint8_t v)
{
    switch (v) {
    case 3: return "3.0";
    case 4: return "3.5";
    case 5: case 6: case 7: case 8: case 9: return "4.x";
    case 10: case 11: return "5.x";
    case 12: return "7.x";
    default: return "unknown";
    }
}

/* Sizes in the record.  Blob fields: 10-byte pointer plus a leader
 * of up to 240 bytes (the size byte is one byte). */
static const FieldTypeInfo field_types[] = {
    {ft_alpha, 'A', "alpha", 0, 1, 255},
    {ft_date, 'D', "date", 4, 4, 4},
    {ft_short, 'S', "short", 2, 2, 2},
    {ft_long, 'I', "long", 4, 4, 4},
    {ft_money, '$', "money", 8, 8, 8},
    {ft_number, 'N', "number", 8, 8, 8},
    {ft_logical, 'L', "logical", 1, 1, 1},
    {ft_memo, 'M', "memo", 0, 11, 250},
    {ft_binary, 'B', "binary", 0, 10, 250},
    {ft_fmt_memo, 'F', "formatted memo", 0, 10, 250},
    {ft_ole, 'O', "OLE", 0, 10, 250},
    {ft_graphic, 'G', "graphic", 0, 10, 250},
    {ft_time, 'T', "time", 4, 4, 4},
    {ft_timestamp, '@', "timestamp", 8, 8, 8},
    {ft_autoinc, '+', "auto-increment", 4, 4, 4},
    /* The size byte of a BCD field is its number of decimals, 0..32. */
    {ft_bcd, '#', "BCD", 17, 0, 32},
    {ft_bytes, 'Y', "bytes", 0, 1, 255},
};

// The result points into the static table, so it stays valid for the whole run and is not the
// caller's to free.
const FieldTypeInfo *field_type_info(uint8_t code)
{
    for (const auto &t : field_types)
        if (t.code == code)
            return &t;
    return nullptr;
}

// An empty span counts as all zero, so callers check the length first.
static bool all_zero(Bytes b)
{
    for (uint8_t c : b)
        if (c)
            return false;
    return true;
}

std::optional<int64_t> decode_int(Bytes b)
{
    if (b.empty() || b.size() > 8 || all_zero(b))
        return std::nullopt;
    uint64_t u = 0;
    for (uint8_t c : b)
        u = (u << 8) | c;
    const unsigned bits = unsigned(b.size()) * 8;
    // Flipping the top bit restores two's complement: 80 01 becomes 1, and 7F FF becomes FFFF,
    // which the extension below turns into -1. Eight bytes skip that step because a shift by 64 is
    // undefined.
    u ^= uint64_t(1) << (bits - 1);
    /* sign-extend from `bits` */
    if (bits < 64 && (u >> (bits - 1)) & 1)
        u |= ~uint64_t(0) << bits;
    return int64_t(u);
}

// width is 1 to 8 and v must fit it, as higher bits are dropped. The lowest value of a width
// encodes to all zeros, which decode_int reads as blank.
void encode_int(int64_t v, uint8_t *out, size_t width)
{
    uint64_t u = uint64_t(v);
    u ^= uint64_t(1) << (width * 8 - 1);
    for (size_t i = 0; i < width; i++)
        out[i] = uint8_t(u >> (8 * (width - 1 - i)));
}

std::optional<double> decode_double(Bytes b)
{
    if (b.size() != 8 || all_zero(b))
        return std::nullopt;
    uint64_t u = 0;
    for (uint8_t c : b)
        u = (u << 8) | c;
    // A set top bit means non-negative: BF F0 and six zero bytes give 1.0, while 40 0F and six FF
    // bytes give -1.0.
    if (u >> 63)
        u &= ~(uint64_t(1) << 63);
    else
        u = ~u;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

void encode_double(double v, uint8_t *out)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    if (u >> 63)
        u = ~u;
    else
        u |= uint64_t(1) << 63;
    for (int i = 0; i < 8; i++)
        out[i] = uint8_t(u >> (8 * (7 - i)));
}

std::optional<std::string> decode_bcd(Bytes b)
{
    if (b.size() != bcd_record_size)
        return std::string();
    const uint8_t head = b[0];
    const bool non_negative = head & 0x80;
    const unsigned decimals = head & 0x3F;
    if (!(head & 0x40)) {
        /* Blank: bit 6 clear and no digits (seen as 06 and 16 zero bytes). */
        if (all_zero(b.subspan(1)))
            return std::nullopt;
        return std::string();
    }
    if (decimals > 32)
        return std::string();
    char digits[32];
    for (unsigned i = 0; i < 32; i++) {
        unsigned byte = b[1 + i / 2];
        unsigned d = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
        // Valid nibbles of a negative value are 6..15; a lower one yields a digit above 9 and is
        // refused.
        if (!non_negative)
            d = 15 - d;
        if (d > 9)
            return std::string();
        digits[i] = char('0' + d);
    }
    const unsigned int_digits = 32 - decimals;
    std::string ip(digits, int_digits), fp(digits + int_digits, decimals);
    size_t nz = ip.find_first_not_of('0');
    ip = nz == std::string::npos ? "0" : ip.substr(nz);
    // Trailing zeros are dropped, so a stored 12.50 reads as "12.5".
    while (!fp.empty() && fp.back() == '0')
        fp.pop_back();
    std::string out;
    if (!non_negative && !(ip == "0" && fp.empty()))
        out = "-";
    out += ip;
    if (!fp.empty())
        out += "." + fp;
    return out;
}

// out takes 17 bytes and is written only after every check has passed. Text without digits encodes
// as zero, not as a blank.
bool encode_bcd(const std::string &text, unsigned decimals, uint8_t *out)
{
    if (decimals > 32)
        return false;
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    std::string ip, fp;
    bool dot = false;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        (dot ? fp : ip) += c;
    }
    // Extra decimals are refused rather than rounded, even zeros: "1.50" does not fit one decimal.
    if (fp.size() > decimals)
        return false;
    fp.append(decimals - fp.size(), '0');
    size_t nz = ip.find_first_not_of('0');
    ip = nz == std::string::npos ? "" : ip.substr(nz);
    if (ip.size() > 32 - decimals)
        return false;
    std::string all = std::string(32 - decimals - ip.size(), '0') + ip + fp;
    // Zero drops its minus sign, so it has one encoding for a given number of decimals.
    if (all.find_first_not_of('0') == std::string::npos)
        negative = false;
    // With two decimals, 12.5 gives head C2 and last bytes 12 50; -12.5 gives 42 and ED AF.
    out[0] = uint8_t((negative ? 0x00 : 0x80) | 0x40 | decimals);
    for (unsigned k = 0; k < 16; k++) {
        unsigned hi = unsigned(all[2 * k] - '0'), lo = unsigned(all[2 * k + 1] - '0');
        if (negative) {
            hi = 15 - hi;
            lo = 15 - lo;
        }
        out[1 + k] = uint8_t((hi << 4) | lo);
    }
    return true;
}

/* Days since 1970-01-01 <-> civil date, proleptic Gregorian (the usual
 * 400-year era arithmetic). */
CivilDate civil_from_day_number(int64_t day)
{
    // Counts from 0000-03-01, so that a leap day ends its year. Day 1 gives z = 306, hence month
    // index 10 and 0001-01-01.
    int64_t z = day - day_number_1970 + 719468;
    // The offset makes the division round down for negative z.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections keep leap days in their own year: doe 146096, the era's last day, gives 399,
    // not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    return {y, m, d};
}

// Month and day are not checked. d must be at least 1, as the day sum is unsigned and would wrap
// for March 0.
int64_t day_number_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + day_number_1970;
}

} // namespace paradox::fmt
