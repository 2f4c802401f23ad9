/*
 * paradox/key_order.h - the order of keys, as far as real indexes show it
 * ("Key order with evidence" in docs/format.md).
 *
 * The verifier never needs an order of alpha keys (it compares them only
 * for equality), and a pack keeps the record order.  A repair may have to
 * put records back in order, or build a secondary index afresh, and then
 * it must compare keys.  It compares them only where the files written by
 * the original engine show how that engine compared them:
 *
 *  - numeric, date and time fields (S, I, +, N, $, D, T, @): by their
 *    stored bytes, which encode the values so that an unsigned byte
 *    compare gives the value order (docs/format.md, "Byte order and
 *    integers");
 *  - alpha fields: by their stored bytes too, but only for a comparison
 *    decided at a pair of bytes whose kinds (digit against digit, space
 *    against a capital, a value that ends against one that goes on, ...)
 *    real indexes of that sort order have shown decided so.  The table of
 *    those pairs is in key_order.cpp; the test of the shared tables checks
 *    that each pair it claims is seen there and that the rule reproduces
 *    every real primary and secondary index at hand;
 *  - anything else (BCD, logical, bytes, a field in descending order, a
 *    decision at a pair of bytes not seen): unknown.  The caller then does
 *    not guess: it leaves the order as the table has it and says so.
 */
#ifndef PDXKEEP_PARADOX_KEY_ORDER_H
#define PDXKEEP_PARADOX_KEY_ORDER_H

#include "paradox/table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace paradox {

enum class KeyCompare { less, equal, greater, unknown };

/* The kinds of byte that the evidence tells apart at the byte where two
 * alpha values first differ. */
enum class ByteKind : uint8_t { end, space, digit, capital, small, mark, high, top };
ByteKind byte_kind(uint8_t b);      /* end: 0x00; high: 0x80..0xBF; top: 0xC0..0xFF */
const char *byte_kind_name(ByteKind k);

/* The sort orders whose alpha rules real indexes show, by the code at
 * 0x29, with the pairs of byte kinds (lower, higher) seen deciding.  A
 * code that is not listed has no rules: no alpha comparison is made. */
struct SortOrderRules {
    uint8_t code;
    const char *name;
    std::vector<std::pair<ByteKind, ByteKind>> pairs;
};
const std::vector<SortOrderRules> &sort_order_rules();
/* The rules of a code, or null. */
const SortOrderRules *rules_for(uint8_t sort_order);

/* One field of a key as the comparison takes it. */
struct KeyField {
    uint8_t type = 0;
    uint32_t offset = 0;        /* in the key */
    uint32_t size = 0;
    bool descending = false;
};

/* Compares keys of one layout (the primary key of a table, or the key
 * fields of a secondary index) under one sort order. */
class KeyComparer {
public:
    KeyComparer() = default;
    /* The first `fields` fields of h (its key fields): a .DB's primary key,
     * or a .X's secondary and primary-key fields. */
    KeyComparer(const Header &h, size_t fields);
    KeyComparer(std::vector<KeyField> fields, uint8_t sort_order);

    KeyCompare compare(const uint8_t *a, const uint8_t *b) const;
    uint32_t size() const { return size_; }
    /* Whether every field is of a kind whose order is known whatever the
     * values (no alpha field, or none that needs rules that are missing):
     * then compare() never says unknown. */
    bool always_known() const { return always_known_; }
    /* Why a comparison came out unknown, for the report: the field and
     * what the evidence lacks. */
    std::string why_unknown(const uint8_t *a, const uint8_t *b) const;

private:
    std::vector<KeyField> fields_;
    const SortOrderRules *rules_ = nullptr;
    uint8_t sort_order_ = 0;
    uint32_t size_ = 0;
    bool always_known_ = true;
};

/* Whether the stored bytes of a field of this type order as its values. */
bool orders_by_bytes(uint8_t type);

/* The name of a sort order for people: "ascii (0x00)". */
std::string sort_order_text(uint8_t code, const std::string &name);

} // namespace paradox

#endif
