/*
 * The value encodings of the format (order-preserving integers and
 * doubles, BCD, day numbers) and the header checks over bytes in memory.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "paradox/codepage.h"
#include "paradox/format.h"
#include "paradox/record.h"
#include "paradox/table.h"

namespace {

using namespace paradox;
using namespace paradox::fmt;
using B = std::vector<uint8_t>;

TEST(Encoding, IntegersFromTheNotes)
{
    struct { B bytes; std::optional<int64_t> value; } cases[] = {
        {{0x80, 0x01}, 1},
        {{0x7F, 0xFF}, -1},
        {{0x7F, 0xD8}, -40},
        {{0x80, 0x00}, 0},
        {{0x00, 0x00}, std::nullopt},               /* blank */
        {{0x80, 0x0A, 0xF9, 0x3B}, 719163},         /* 1970-01-01 as a date */
        {{0x82, 0x66, 0x7C, 0x98}, 40271000},       /* 11:11:11 as a time */
        {{0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF},
        {{0x00, 0x00, 0x00, 0x01}, -0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode_int(c.bytes), c.value);
        if (c.value) {
            B out(c.bytes.size());
            encode_int(*c.value, out.data(), out.size());
            EXPECT_EQ(out, c.bytes);
        }
    }
}

TEST(Encoding, DoublesFromTheNotes)
{
    struct { B bytes; std::optional<double> value; } cases[] = {
        {{0xC0, 0x44, 0, 0, 0, 0, 0, 0}, 40.0},
        {{0x3F, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -40.0},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0.0},         /* +0.0 is not blank */
        {{0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0xC2, 0xCC, 0xBC, 0x64, 0x5E, 0x5E, 0x4C, 0x00}, std::nullopt},  /* checked below */
    };
    for (const auto &c : cases) {
        if (!c.value && c.bytes[0])
            continue;
        EXPECT_EQ(decode_double(c.bytes), c.value);
        if (c.value) {
            B out(8);
            encode_double(*c.value, out.data());
            EXPECT_EQ(out, c.bytes);
        }
    }
    /* The timestamp of TypSammlung.DB: 2003-06-10 11:11:11. */
    std::optional<double> ts = decode_double(cases[4].bytes);
    ASSERT_TRUE(ts);
    EXPECT_EQ(timestamp_text(*ts), "2003-06-10T11:11:11");
}

TEST(Encoding, OrderOfEncodedValuesIsTheOrderOfTheValues)
{
    const double ds[] = {-1e300, -40, -1.5, -0.0, 0.0, 1e-300, 1.5, 40, 1e300};
    for (size_t i = 0; i + 1 < std::size(ds); i++) {
        B a(8), b(8);
        encode_double(ds[i], a.data());
        encode_double(ds[i + 1], b.data());
        EXPECT_LE(a, b) << ds[i] << " " << ds[i + 1];
    }
    const int64_t is[] = {-32767, -40, -1, 0, 1, 40, 32767};
    for (size_t i = 0; i + 1 < std::size(is); i++) {
        B a(2), b(2);
        encode_int(is[i], a.data(), 2);
        encode_int(is[i + 1], b.data(), 2);
        EXPECT_LT(a, b);
    }
}

TEST(Encoding, BcdFromTheNotes)
{
    auto bcd = [](uint8_t head, std::vector<uint8_t> tail, uint8_t fill) {
        B b(17, fill);
        b[0] = head;
        std::copy(tail.begin(), tail.end(), b.end() - std::ptrdiff_t(tail.size()));
        return b;
    };
    struct { B bytes; std::optional<std::string> text; } cases[] = {
        {bcd(0xC6, {0x40, 0, 0, 0}, 0), "40"},
        {bcd(0x46, {0xBF, 0xFF, 0xFF, 0xFF}, 0xFF), "-40"},
        {bcd(0xC6, {0x13, 0x12, 0x34, 0x57}, 0), "13.123457"},
        {bcd(0xC6, {}, 0), "0"},
        {bcd(0x06, {}, 0), std::nullopt},               /* blank, as one sample has it */
        {B(17, 0), std::nullopt},
        {bcd(0xC2, {0x0A}, 0), ""},                     /* a nibble above 9 */
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode_bcd(c.bytes), c.text);
    for (const char *t : {"40", "-40", "13.123457", "0", "-0.000001", "99999999999999999999999999"}) {
        B out(17);
        ASSERT_TRUE(encode_bcd(t, 6, out.data())) << t;
        EXPECT_EQ(decode_bcd(out), std::string(t)) << t;
    }
    B out(17);
    EXPECT_FALSE(encode_bcd("1.1234567", 6, out.data()));
}

TEST(Encoding, DayNumbers)
{
    struct { int64_t day; const char *text; } cases[] = {
        {1, "0001-01-01"}, {719163, "1970-01-01"}, {730119, "1999-12-31"},
        {730198, "2000-03-19"}, {0, "0000-12-31"}, {-366, "-0001-12-31"},
        {3652059, "9999-12-31"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(date_text(c.day), c.text);
        const CivilDate d = civil_from_day_number(c.day);
        EXPECT_EQ(day_number_from_civil(d.year, d.month, d.day), c.day);
    }
    EXPECT_EQ(time_text(40271000), "11:11:11");
    EXPECT_EQ(time_text(40271250), "11:11:11.250");
    EXPECT_EQ(double_text(0.1), "0.1");
    EXPECT_EQ(double_text(19.68503937007874), "19.68503937007874");
}

TEST(CodePage, UpperHalvesConvert)
{
    struct { uint16_t cp; B bytes; const char *utf8; } cases[] = {
        {1251, {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "Привет"},
        {866, {0x8F, 0xE0, 0xA8, 0xA2, 0xA5, 0xE2}, "Привет"},
        {1252, {0x46, 0xFC, 0x6E, 0x66, 0x80}, "Fünf€"},
        {850, {0x81, 0xE1}, "üß"},
        {437, {0x81, 0xE1, 0xB0}, "üß░"},
    };
    for (const auto &c : cases) {
        std::string s;
        EXPECT_TRUE(to_utf8(c.cp, c.bytes, &s));
        EXPECT_EQ(s, c.utf8) << c.cp;
        std::string back;
        EXPECT_TRUE(from_utf8(c.cp, c.utf8, &back));
        EXPECT_EQ(B(back.begin(), back.end()), c.bytes);
    }
    std::string s;
    EXPECT_FALSE(to_utf8(936, B{0x41, 0xC4, 0xE3}, &s));
    EXPECT_EQ(s, "A\\xC4\\xE3");
}

TEST(Csv, QuotesWhereRfc4180Needs)
{
    EXPECT_EQ(csv_field("plain"), "plain");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("two\r\nlines"), "\"two\r\nlines\"");
}

/* A minimal 7.x header over memory: one alpha field. */
B tiny_header()
{
    B h(2048, 0);
    put_le16(&h[h_record_size], 10);
    put_le16(&h[h_header_size], 2048);
    h[h_file_type] = type_db_unkeyed;
    h[h_block_kib] = 2;
    put_le16(&h[h_fields], 1);
    put_le32(&h[h_encryption1], encryption1_plain_4x);
    h[h_version] = 12;
    h[0x78] = ft_alpha;
    h[0x79] = 10;
    size_t p = 0x78 + 2 + 4 + 4;
    std::memcpy(&h[p], "T.DB", 4);
    p += 261;
    std::memcpy(&h[p], "Name", 4);
    p += 5;
    put_le16(&h[x_field_numbers], uint16_t(p - 0x58));
    put_le16(&h[p], 1);
    p += 2;
    std::memcpy(&h[p], "ascii", 5);
    p += 6;
    put_le16(&h[h_used_length], uint16_t(p));
    put_le16(&h[x_code_page], 1252);
    return h;
}

TEST(Header, ParsesFromMemory)
{
    B h = tiny_header();
    Header out;
    MaybeError e = parse_header(h, h.size(), FileKind::db, "T.DB", &out);
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(out.fields.size(), 1u);
    EXPECT_EQ(out.fields[0].name, "Name");
    EXPECT_EQ(out.sort_name, "ascii");
    EXPECT_EQ(out.code_page, 1252);
    EXPECT_EQ(out.raw, h);
    EXPECT_FALSE(out.encrypted);
    EXPECT_EQ(out.capacity(), (2048u - 6) / 10);
}

TEST(Header, EveryTruncationIsAnErrorNotACrash)
{
    B h = tiny_header();
    for (size_t n = 0; n < h.size(); n += 7) {
        Header out;
        MaybeError e = parse_header(std::span<const uint8_t>(h.data(), n), n, FileKind::db, "T.DB", &out);
        EXPECT_TRUE(e) << n;
    }
}

TEST(Header, EncryptionIsRecognised)
{
    B h = tiny_header();
    put_le32(&h[x_encryption2], 0x0A25E09A);
    Header out;
    ASSERT_FALSE(parse_header(h, h.size(), FileKind::db, "T.DB", &out));
    EXPECT_TRUE(out.encrypted);
}

} // namespace
