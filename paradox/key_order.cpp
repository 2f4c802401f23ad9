/*
 * paradox/key_order.cpp - the order of keys with evidence (see key_order.h,
 * and "Key order with evidence" in docs/format.md).
 */
#include "paradox/key_order.h"

#include <cstdio>

namespace paradox {

using namespace fmt;

ByteKind byte_kind(uint8_t b)
{
    if (b == 0)
        return ByteKind::end;
    if (b == 0x20)
        return ByteKind::space;
    if (b >= '0' && b <= '9')
        return ByteKind::digit;
    if (b >= 'A' && b <= 'Z')
        return ByteKind::capital;
    if (b >= 'a' && b <= 'z')
        return ByteKind::small;
    if (b < 0x80)
        return ByteKind::mark;
    return b < 0xC0 ? ByteKind::high : ByteKind::top;
}

const char *byte_kind_name(ByteKind k)
{
    switch (k) {
    case ByteKind::end: return "the end of a value";
    case ByteKind::space: return "a space";
    case ByteKind::digit: return "a digit";
    case ByteKind::capital: return "a capital letter";
    case ByteKind::small: return "a small letter";
    case ByteKind::mark: return "a punctuation mark";
    case ByteKind::high: return "a byte 0x80..0xBF";
    case ByteKind::top: return "a byte 0xC0..0xFF";
    }
    return "?";
}

/* The pairs of byte kinds (lower byte's kind, higher byte's kind) that
 * real indexes of each sort order show deciding two neighbouring keys by
 * their bytes: every alpha key of the shared tables' primary indexes and
 * maintained secondary indexes (docs/format.md, "Key order with
 * evidence", which lists the counts).  Nothing is listed that those files
 * do not show; no file shows a pair decided otherwise.  Not listed, so
 * without rules: ANSIINTL beyond two capitals (an index outside the
 * shared set orders it without regard to case first, then small letters
 * before capitals), cyrr, intl, DBWINWE0, china and every other code (no
 * alpha key of theirs at hand). */
using K = ByteKind;
static const std::vector<SortOrderRules> rules = {
    {0x00, "ascii",
     {{K::digit, K::digit}, {K::digit, K::capital}, {K::small, K::small}, {K::end, K::space},
      {K::mark, K::capital}, {K::space, K::small}, {K::space, K::mark}, {K::space, K::capital},
      {K::capital, K::capital}}},
    {0x11, "ANSII850", {{K::digit, K::digit}, {K::small, K::small}, {K::capital, K::capital}}},
    {0x4C, "DBWINUS0",
     {{K::digit, K::digit}, {K::digit, K::capital}, {K::end, K::digit}, {K::end, K::space},
      {K::end, K::capital}, {K::mark, K::digit}, {K::mark, K::mark}, {K::mark, K::capital},
      {K::space, K::mark}, {K::space, K::capital}, {K::capital, K::capital}}},
    {0x54, "intl850", {{K::small, K::small}, {K::capital, K::capital}}},
    {0x62, "ANSIINTL", {{K::capital, K::capital}}},
};

const std::vector<SortOrderRules> &sort_order_rules() { return rules; }

const SortOrderRules *rules_for(uint8_t sort_order)
{
    for (const SortOrderRules &r : rules)
        if (r.code == sort_order)
            return &r;
    return nullptr;
}

bool orders_by_bytes(uint8_t type)
{
    switch (type) {
    case ft_short: case ft_long: case ft_autoinc: case ft_number: case ft_money:
    case ft_date: case ft_time: case ft_timestamp:
        return true;
    default:
        return false;
    }
}

std::string sort_order_text(uint8_t code, const std::string &name)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", code);
    return (name.empty() ? std::string("code") : name) + " (" + hex + ")";
}

KeyComparer::KeyComparer(const Header &h, size_t fields)
{
    std::vector<KeyField> kf;
    uint32_t at = 0;
    for (size_t i = 0; i < fields && i < h.fields.size(); i++) {
        const Field &f = h.fields[i];
        /* Bit 15 of a secondary field's number marks it descending. */
        const bool desc = h.kind != FileKind::db && h.has_extension() && (f.number & 0x8000);
        kf.push_back({f.type, at, f.size, desc});
        at += f.size;
    }
    *this = KeyComparer(std::move(kf), h.sort_order);
}

KeyComparer::KeyComparer(std::vector<KeyField> fields, uint8_t sort_order)
    : fields_(std::move(fields)), rules_(rules_for(sort_order)), sort_order_(sort_order)
{
    for (const KeyField &f : fields_) {
        size_ += f.size;
        if (f.descending || !(orders_by_bytes(f.type) || f.type == ft_alpha))
            always_known_ = false;
        if (f.type == ft_alpha)
            always_known_ = false; /* known only for the pairs the evidence shows */
    }
}

namespace {

/* Whether the evidence of these rules covers a decision between bytes x
 * and y (x != y). */
bool covered(const SortOrderRules *r, uint8_t x, uint8_t y)
{
    if (!r)
        return false;
    const ByteKind lo = byte_kind(x < y ? x : y), hi = byte_kind(x < y ? y : x);
    for (const auto &p : r->pairs)
        if (p.first == lo && p.second == hi)
            return true;
    return false;
}

} // namespace

KeyCompare KeyComparer::compare(const uint8_t *a, const uint8_t *b) const
{
    for (const KeyField &f : fields_) {
        const uint8_t *x = a + f.offset, *y = b + f.offset;
        uint32_t i = 0;
        while (i < f.size && x[i] == y[i])
            i++;
        if (i == f.size)
            continue;
        if (f.descending)
            return KeyCompare::unknown;
        if (f.type == ft_alpha) {
            if (!covered(rules_, x[i], y[i]))
                return KeyCompare::unknown;
        } else if (!orders_by_bytes(f.type)) {
            return KeyCompare::unknown;
        }
        return x[i] < y[i] ? KeyCompare::less : KeyCompare::greater;
    }
    return KeyCompare::equal;
}

std::string KeyComparer::why_unknown(const uint8_t *a, const uint8_t *b) const
{
    size_t n = 0;
    for (const KeyField &f : fields_) {
        n++;
        const uint8_t *x = a + f.offset, *y = b + f.offset;
        uint32_t i = 0;
        while (i < f.size && x[i] == y[i])
            i++;
        if (i == f.size)
            continue;
        const std::string field = "key field " + std::to_string(n);
        if (f.descending)
            return field + " is in descending order, which no rule covers";
        if (f.type == ft_alpha) {
            if (!rules_)
                return field + " is alpha, and sort order " + sort_order_text(sort_order_, "") +
                       " has no rules with evidence";
            return field + " is alpha, and no index of sort order " +
                   sort_order_text(sort_order_, rules_->name) + " shows how " +
                   byte_kind_name(byte_kind(x[i])) + " and " + byte_kind_name(byte_kind(y[i])) +
                   " compare";
        }
        if (!orders_by_bytes(f.type)) {
            const FieldTypeInfo *t = field_type_info(f.type);
            return field + " is of type " + (t ? t->name : "?") +
                   ", whose order no index at hand shows";
        }
        return "";
    }
    return "";
}

} // namespace paradox
