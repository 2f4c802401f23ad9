/*
 * engine/catalogue.h - the alias catalogue.
 *
 * An INI text file in the ANSI code page, bytes taken as they are:
 *
 *   ; a comment line
 *   [DATA]                    one section per alias, 1..31 characters
 *   TYPE=STANDARD
 *   PATH=C:\Data\Tables
 *
 * Section names and keys are matched without regard to (ASCII) case;
 * spaces and tabs around names, keys and values do not count.  Lines end in
 * LF or CR LF.  What does not fit is skipped and the rest still counts:
 *  - a line that is neither a section, a KEY=value, a comment nor blank;
 *  - a section whose name is empty or longer than 31 characters, and a
 *    second section of a name already seen (the first wins): their keys
 *    are skipped with them, so they never land in the alias before;
 *  - a key before the first section, a key other than TYPE and PATH, a
 *    second TYPE or PATH in one section (the first wins), a TYPE longer
 *    than 31 characters.
 * The file named by PDXKEEP_ALIASES, else aliases.ini beside the running
 * executable.  A missing file is an empty catalogue.
 */
#ifndef PDXKEEP_ENGINE_CATALOGUE_H
#define PDXKEEP_ENGINE_CATALOGUE_H

#include "os/file.h"

#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct Alias {
    std::string name;
    std::string type;
    std::string path;
};

/* Largest catalogue file read: far beyond any real one. */
constexpr uint64_t catalogue_max_size = 4u << 20;

/* The aliases of a catalogue text, in file order. */
std::vector<Alias> parse_catalogue(std::string_view text);

/* Where the catalogue is. */
std::string catalogue_path();
/* Reads and parses it; a missing file is an empty catalogue. */
os::Status load_catalogue(std::vector<Alias> *out);

} // namespace engine

#endif
