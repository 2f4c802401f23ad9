/*
 * The value encodings of the format (order-preserving integers and
 * doubles, BCD, day numbers) and the header checks over bytes in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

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
    // Integers are stored big-endian with the sign bit flipped, so the bytes sort as the values
    // do: -40 is FF D8 in two's complement and becomes 7F D8. The lowest pattern, all zeros, is
    // taken for blank, which is why the smallest four-byte value here is -0x7FFFFFFF and not one
    // less.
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
        // A blank has no number to give encode_int, so those rows are only decoded.
        if (c.value) {
            B out(c.bytes.size());
            encode_int(*c.value, out.data(), out.size());
            EXPECT_EQ(out, c.bytes);
        }
    }
}

TEST(Encoding, DoublesFromTheNotes)
{
    // A positive double gets its sign bit set, and a negative one has all its bits inverted: 40.0
    // is 40 44 00.. and becomes C0 44 00.., while -40.0 is C0 44 00.. and becomes 3F BB FF... All
    // zeros stays free for blank.
    struct { B bytes; std::optional<double> value; } cases[] = {
        {{0xC0, 0x44, 0, 0, 0, 0, 0, 0}, 40.0},
        {{0x3F, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -40.0},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0.0},         /* +0.0 is not blank */
        {{0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0xC2, 0xCC, 0xBC, 0x64, 0x5E, 0x5E, 0x4C, 0x00}, std::nullopt},  /* checked below */
    };
    for (const auto &c : cases) {
        // Skips the timestamp row, whose nullopt only means that no expected number is given. The
        // blank row also has nullopt but starts with a zero byte, so it is still checked.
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
    // The double counts milliseconds from day 0: 63190926671000 is day 731376 times 86400000, plus
    // 40271000 for 11:11:11.
    EXPECT_EQ(timestamp_text(*ts), "2003-06-10T11:11:11");
}

TEST(Encoding, OrderOfEncodedValuesIsTheOrderOfTheValues)
{
    const double ds[] = {-1e300, -40, -1.5, -0.0, 0.0, 1e-300, 1.5, 40, 1e300};
    for (size_t i = 0; i + 1 < std::size(ds); i++) {
        B a(8), b(8);
        encode_double(ds[i], a.data());
        encode_double(ds[i + 1], b.data());
        // Vectors compare byte by byte as unsigned values, which is the order the encoding must
        // give. Less-or-equal is used because -0.0 and 0.0 are equal as doubles and may share an
        // encoding.
        EXPECT_LE(a, b) << ds[i] << " " << ds[i + 1];
    }
    // The range starts at -32767 because -32768 would encode as 00 00, which reads as blank.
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
    // Builds a 17-byte value: the head byte, then 32 digit nibbles, with the tail placed at the
    // end and the fill before it. In head 0xC6 the 6 is the number of decimals, so the tail 13 12
    // 34 57 reads as 13.123457. For a negative value the head's top bit is clear and the digit
    // nibbles are inverted, hence the 0xFF fill.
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
    // A bad nibble gives an empty string while a blank gives nullopt, so a caller can tell the two
    // apart.
    for (const auto &c : cases)
        EXPECT_EQ(decode_bcd(c.bytes), c.text);
    // With 6 decimals, 26 of the 32 nibbles are left for the integer part, and the string of nines
    // fills them all.
    for (const char *t : {"40", "-40", "13.123457", "0", "-0.000001", "99999999999999999999999999"}) {
        B out(17);
        ASSERT_TRUE(encode_bcd(t, 6, out.data())) << t;
        EXPECT_EQ(decode_bcd(out), std::string(t)) << t;
    }
    B out(17);
    // Seven decimals do not fit in six: the text is refused, not rounded.
    EXPECT_FALSE(encode_bcd("1.1234567", 6, out.data()));
}

TEST(Encoding, DayNumbers)
{
    // Day 1 is 0001-01-01, and the calendar runs on backwards through a year 0. That year is a
    // leap year of 366 days, so from day 0, its last day, going back 366 days reaches the last day
    // of year -1.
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
    // Milliseconds are printed only when they are not zero.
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
    // For a code page without a conversion the call returns false but still fills the output:
    // ASCII stays as it is and each high byte becomes a visible \xHH escape.
    EXPECT_FALSE(to_utf8(936, B{0x41, 0xC4, 0xE3}, &s));
    EXPECT_EQ(s, "A\\xC4\\xE3");
}

TEST(Csv, QuotesWhereRfc4180Needs)
{
    EXPECT_EQ(csv_field("plain"), "plain");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("two\r\nlines"), "\"two\r\nlines\"");
    /* with the separator Excel takes in Russian settings */
    EXPECT_EQ(csv_field("a,b", ';'), "a,b");
    // Only the separator in use forces quotes, so the same comma that needed them above is plain
    // text when the separator is a semicolon.
    EXPECT_EQ(csv_field("a;b", ';'), "\"a;b\"");
    EXPECT_EQ(csv_field("a\tb", '\t'), "\"a\tb\"");
}

/* Text written in a code page whatever it holds: what has no byte there,
 * and what is no UTF-8, is a '?' each, and counted. */
TEST(CodePage, FromUtf8ReplacingMarksWhatHasNoByte)
{
    struct { uint16_t cp; std::string utf8; B bytes; size_t replaced; } cases[] = {
        {1251, "Привет", {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, 0},
        {1251, "a─b", {'a', '?', 'b'}, 1},                  /* a box line of 866 */
        {866, "Ёж─", {0xF0, 0xA6, 0xC4}, 0},
        {1252, "Füße €", {'F', 0xFC, 0xDF, 'e', ' ', 0x80}, 0},
        {1251, "x\xD0", {'x', '?'}, 1},                    /* cut short */
        {1251, "\xF0\x9F\x98\x80!", {'?', '!'}, 1},       /* beyond U+FFFF */
        {936, "Ж", {'?'}, 1},                                /* not converted here */
    };
    // The count is of marks, not of input bytes: the four-byte sequence beyond U+FFFF gives one
    // '?' and counts once.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(from_utf8_replacing(c.cp, c.utf8, &out), c.replaced) << c.utf8;
        EXPECT_EQ(B(out.begin(), out.end()), c.bytes) << c.utf8;
    }
}

/* A formatted memo's value: its text part comes first, after the table
 * of the parts; the rest is its formatting.  The bytes are those of the
 * shared sample fmemo.db's first value (169 bytes, text "123"). */
B formatted_memo(const std::string &text, uint32_t parts = 7)
{
    // Eight bytes of part count and text length, then six bytes for each part except the text.
    // With 7 parts that is 44, and "123" with its NUL and the 121 formatting bytes make 169.
    B v(8 + 6 * (parts - 1), 0);
    put_le32(&v[0], parts);
    // The stored length includes the closing NUL.
    put_le32(&v[4], uint32_t(text.size() + 1));
    const uint16_t kinds[] = {0x0A, 3, 2, 4, 6, 7};
    const uint32_t sizes[] = {0x11, 8, 6, 8, 0x36, 0x16};
    for (uint32_t i = 0; i + 1 < parts; i++) {
        put_le16(&v[8 + 6 * i], kinds[i % 6]);
        put_le32(&v[10 + 6 * i], sizes[i % 6]);
    }
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
    v.resize(v.size() + 121, 0x01);     /* the formatting parts */
    return v;
}

TEST(FormattedMemo, TheTextIsTakenOnlyFromAValueLaidOutAsOne)
{
    std::span<const uint8_t> text;
    B v = formatted_memo("123");
    ASSERT_EQ(v.size(), 169u);
    ASSERT_TRUE(formatted_memo_text(v, &text));
    EXPECT_EQ(std::string(text.begin(), text.end()), "123");
    // With a single part there is no table, so the text starts right at offset 8.
    B one = formatted_memo("\xCF\xF0\xE8", 1);
    ASSERT_TRUE(formatted_memo_text(one, &text));
    EXPECT_EQ(std::string(text.begin(), text.end()), "\xCF\xF0\xE8");

    // Each change breaks one rule of the layout. For example, 40 parts need a table of 8 + 6 * 39
    // = 242 bytes in a value of 169, and a text length of 3 ends on the '3' instead of the NUL.
    struct { const char *what; std::function<void(B &)> spoil; } bad[] = {
        {"short", [](B &b) { b.resize(7); }},
        {"no parts", [](B &b) { put_le32(&b[0], 0); }},
        {"too many parts", [](B &b) { put_le32(&b[0], 256); }},
        {"parts beyond the value", [](B &b) { put_le32(&b[0], 40); }},
        {"text beyond the value", [](B &b) { put_le32(&b[4], uint32_t(b.size())); }},
        {"empty text part", [](B &b) { put_le32(&b[4], 0); }},
        {"text without its NUL", [](B &b) { put_le32(&b[4], 3); }},
        {"a plain memo", [](B &b) { b = B{'1', '2', '3', '\r', '\n', 'x', 'y', 'z', 'w'}; }},
    };
    for (const auto &c : bad) {
        B b = formatted_memo("123");
        c.spoil(b);
        EXPECT_FALSE(formatted_memo_text(b, &text)) << c.what;
    }
}

/* A minimal 7.x header over memory: one alpha field. */
B tiny_header()
{
    // The zero fill also ends the strings below, since each memcpy leaves out the NUL.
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
    // The position of the field numbers is stored relative to 0x58: here p is 396, so 308 is
    // written.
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
    // A 2 KiB block less its 6-byte header holds 204 records of 10 bytes.
    EXPECT_EQ(out.capacity(), (2048u - 6) / 10);
}

TEST(Header, EveryTruncationIsAnErrorNotACrash)
{
    B h = tiny_header();
    // The cuts run up to 2044 bytes, far past the 404 in use, so a header shorter than its
    // declared 2048 bytes must fail even when all its fields are present.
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
    // Encryption is reported through the flag and is no parse error, so the header must still
    // parse.
    ASSERT_FALSE(parse_header(h, h.size(), FileKind::db, "T.DB", &out));
    EXPECT_TRUE(out.encrypted);
}

} // namespace
