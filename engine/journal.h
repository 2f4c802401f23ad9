/*
 * engine/journal.h - the journal of a replacement: its bytes on the disk
 * (internal).  What a journal is for, when it is written and when it
 * counts: engine/replace.h.
 *
 * Journal layout, every integer little-endian:
 *
 *   off  size  field
 *   0    8     magic  50 4B 4A 31 0D 0A 1A 0A  ("PKJ1", CR LF, ^Z, LF)
 *   8    2     version = 2
 *   10   2     step count n, 1..journal_max_steps
 *   12   4     body length b in bytes
 *   16   b     u8 length + the base B, then n steps of
 *              u8 op (1 = rename "<name>.pdxkeep-new" over <name>,
 *                     2 = remove <name>), u8 length + <name>
 *   16+b 4     CRC-32 (IEEE 802.3, as in zlib) of bytes 0 .. 16+b-1
 *
 * Why these constants:
 *  - the magic is the one pdxkeep's journals always had; its CR LF, ^Z
 *    and LF show at once a file that went through a text-mode copy
 *    (newline conversion, DOS end-of-file) and so is damaged;
 *  - version 2 stores the base and final names only: the temporary of a
 *    rename is its final name and the suffix, so a journal cannot name
 *    any other file to move, and the base lets recovery check that the
 *    journal is the one of the family it stands beside.  Version 1 (pairs
 *    of temporary and final names, no removals, no base) is still read;
 *  - names are file names without a folder, and one name element is at
 *    most 255 bytes on the file systems that matter, hence the u8 lengths;
 *  - journal_max_steps = 1024: a family has one .DB, one .PX, at most one
 *    .X and one .Y per field (255 each) and the composite .XG0...XGZ and
 *    .YG0...YGZ (36 each), and a copy may remove as many members as it
 *    renames, so 1024 is more than any table needs; it bounds a journal
 *    to about 260 KiB, which is also the most a reader will load;
 *  - the CRC covers everything before it, so a journal that was cut short
 *    or damaged is never taken for a valid one.  It is a check against
 *    accidents, not against a forger; what keeps a journal to its own
 *    family's files is the check of every name against the base.
 */
#ifndef PDXKEEP_ENGINE_JOURNAL_H
#define PDXKEEP_ENGINE_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

constexpr size_t journal_max_steps = 1024;
constexpr size_t journal_max_size = 16 + 256 + journal_max_steps * 257 + 4;
constexpr uint16_t journal_version = 2;

/* A name that the journal may hold: not empty, at most 255 bytes, no
 * separator of either kind, not "." or "..", no NUL or colon. */
bool is_plain_file_name(const std::string &name);

struct JournalStep {
    enum Op : uint8_t { rename_new = 1, remove_old = 2 };
    Op op = rename_new;
    std::string name;       /* the member, as in the folder */
    bool operator==(const JournalStep &) const = default;
};

/* The journal's bytes (exposed for the tests). */
std::vector<uint8_t> encode_journal(const std::string &base, const std::vector<JournalStep> &steps);
/* Parses and checks a journal; false for anything but a whole, valid one,
 * and then *why (if not null) says what is wrong with it, in words that
 * follow "the journal": "is cut short (...)". */
bool decode_journal(const std::vector<uint8_t> &bytes, std::string *base,
                    std::vector<JournalStep> *steps, std::string *why = nullptr);

} // namespace engine

#endif
