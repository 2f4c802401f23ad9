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
 *
 * The journal of a group (several families committed together in one
 * folder, engine/replace.h), version 3, the same head and check sum:
 *
 *   8    2     version = 3
 *   10   2     family count f, 2..journal_max_families
 *   12   4     body length b in bytes
 *   16   b     f families of
 *                u8 length + the base B,
 *                u16 step count n >= 1,
 *                n steps as in version 2 (u8 op, u8 length + <name>),
 *              every <name> a member name of its own family's base
 *
 * Why these constants:
 *  - a journal of one family is always written as version 2, so that a
 *    pdxkeep from before group journals still finishes it after a
 *    crash; version 3 holds two families or more;
 *  - journal_max_families = 64: recovery carries a group journal out
 *    only while it holds the lock of every family it names (one open
 *    file each today), and 64 stays far inside the open files a process
 *    gets everywhere (512 in the Windows C library, 1024 on Linux).  A
 *    commit of more families in one folder writes several journals; each
 *    costs three operations on names (create, rename, remove), so 64
 *    families share them at a twentieth of an operation each;
 *  - the step count is per family (u16, as a version 2 journal's), and
 *    the steps of all families together are at most journal_max_steps,
 *    so that a group journal is no larger than 16 + 64 * 258 + 1024 *
 *    257 + 4 bytes (about 275 KiB), what a reader loads at most;
 *  - every name is checked against its family's base when the journal is
 *    read, so that one family's steps can never move another's files;
 *    the bases are distinct, as two entries of one family would be two
 *    orders for one swap.
 */
#ifndef PDXKEEP_ENGINE_JOURNAL_H
#define PDXKEEP_ENGINE_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

constexpr size_t journal_max_steps = 1024;
constexpr size_t journal_max_families = 64;
constexpr size_t journal_max_size = 16 + journal_max_families * 258 + journal_max_steps * 257 + 4;
constexpr uint16_t journal_version = 2;
constexpr uint16_t journal_version_group = 3;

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

/* One family of a journal: its base (empty for a version 1 journal, which
 * does not store it) and its steps. */
struct JournalFamily {
    std::string base;
    std::vector<JournalStep> steps;
    bool operator==(const JournalFamily &) const = default;
};
/* A journal of one family or more: version 2 for one, version 3 for more;
 * empty for what no journal may hold (no family, too many families or
 * steps, a family without steps, a base twice, a name that is not a
 * member name of its family's base). */
std::vector<uint8_t> encode_group_journal(const std::vector<JournalFamily> &families);
/* Any journal, of one family (versions 1 and 2) or more (version 3);
 * false as decode_journal. */
bool decode_group_journal(const std::vector<uint8_t> &bytes, std::vector<JournalFamily> *families,
                          std::string *why = nullptr);
/* Whether bytes that do not decode may be a group journal (its version
 * field is not 1 or 2 behind a whole magic): then it may name any family
 * of its folder. */
bool may_be_group_journal(const std::vector<uint8_t> &bytes);

} // namespace engine

#endif
