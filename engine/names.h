/*
 * engine/names.h - the engine's small name helpers (internal):
 * wildcards, table names, fixed text fields.
 */
#ifndef PDXKEEP_ENGINE_NAMES_H
#define PDXKEEP_ENGINE_NAMES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

/* "*" and "?" wildcard, without regard to ASCII letter case. */
bool wildcard_match(std::string_view pattern, std::string_view name);

/* A table name as the callers pass it ("customer.db", "CUSTOMER" ...) to
 * its base name; false for an empty name, one with a folder, or another
 * extension than .DB. */
bool table_base_name(const char *name, std::string *base);

/* "D/T.DB" -> folder "D/", base "T"; false for a name without a base. */
bool split_table_path(const char *path, std::string *dir, std::string *base);

/* Copies s into a fixed text field of n bytes with its NUL; false (and the
 * field left empty) when it does not fit. */
bool put_text(char *field, size_t n, const std::string &s);

/* A driver type argument: null, "" or "PARADOX" in any case. */
bool is_paradox_driver(const char *type);

} // namespace engine

#endif
