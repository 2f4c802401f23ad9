/*
 * paradox/codepage.h - text of a table's code page to UTF-8 and back.
 *
 * Alpha fields and field names are bytes in the code page the header names
 * at 0x6A (4.x+); 3.x headers name none.  The single-byte code pages that
 * occur in real tables are converted here: 437, 850, 866, 1251, 1252.
 * Multi-byte ones (936, GBK) are not: callers say so rather than guess.
 */
#ifndef PDXKEEP_PARADOX_CODEPAGE_H
#define PDXKEEP_PARADOX_CODEPAGE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace paradox {

/* Code page assumed for headers that name none (3.x tables, or 0). */
constexpr uint16_t default_code_page = 437;

bool code_page_supported(uint16_t cp);

/* Converts bytes to UTF-8.  With an unsupported code page, ASCII passes
 * and every other byte becomes the escape \xHH; returns false then. */
bool to_utf8(uint16_t cp, std::span<const uint8_t> bytes, std::string *out);

/* UTF-8 to the code page; false if a character has no byte there. */
bool from_utf8(uint16_t cp, std::string_view utf8, std::string *out);

/* The same for text that must be written whatever it holds (pdxtool dump
 * --encoding): a character without a byte in the code page, or a
 * sequence that is no UTF-8, becomes '?'.  The number of such places. */
size_t from_utf8_replacing(uint16_t cp, std::string_view utf8, std::string *out);

} // namespace paradox

#endif
