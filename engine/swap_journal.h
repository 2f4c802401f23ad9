/*
 * engine/swap_journal.h - the journal of a pack's swap (internal).
 *
 * A pack writes the new members of a table under temporary names in the
 * table's own folder, checks them, and then renames them over the old
 * members.  Between the first and the last rename the family is a mixture,
 * so before the first rename the pack writes a journal that names every
 * rename still to do; whoever opens the folder next (recover_folder) finds
 * the journal and completes the swap.  A family is therefore always either
 * the old one, the new one, or a mixture with a valid journal beside it.
 *
 * Names in the folder, for a member "Customer.DB":
 *   Customer.DB.pdxkeep-new         its new contents, before the swap
 *   Customer.pdxkeep-journal        the journal of table "Customer"
 *   Customer.pdxkeep-journal.tmp    the journal while it is being written
 * The suffixes match no extension of a table family and no "*.DB" wildcard,
 * so neither a table list nor a copy ever takes them for table files.
 *
 * On-disk layout of the journal, every integer little-endian:
 *
 *   off  size  field
 *   0    8     magic  50 4B 4A 31 0D 0A 1A 0A  ("PKJ1", CR LF, ^Z, LF)
 *   8    2     version = 1
 *   10   2     rename count n, 1..journal_max_renames
 *   12   4     body length b in bytes
 *   16   b     n renames: u8 length + temporary name, u8 length + final name
 *   16+b 4     CRC-32 (IEEE 802.3, as in zlib) of bytes 0 .. 16+b-1
 *
 * Why these constants:
 *  - the magic's CR LF, ^Z and LF show at once a file that went through a
 *    text-mode copy (newline conversion, DOS end-of-file) and so is damaged;
 *  - names are file names without a folder, and one name element is at
 *    most 255 bytes on the file systems that matter, hence the u8 lengths;
 *  - journal_max_renames = 512: a family has one .DB, one .PX and at most
 *    one .X per field (255) plus the composite .XG0...XGZ (36), so 512 is
 *    more than any table needs and bounds the journal to about 256 KiB,
 *    which is also the most a reader will load;
 *  - the CRC covers everything before it, so a journal that was cut short
 *    or damaged is never mistaken for a valid one.  It is a check against
 *    accidents, not against a forger.
 * The journal is written under its .tmp name, flushed, then renamed to its
 * final name and the folder flushed: a journal under its final name is
 * always whole.
 */
#ifndef PDXKEEP_ENGINE_SWAP_JOURNAL_H
#define PDXKEEP_ENGINE_SWAP_JOURNAL_H

#include "os/file.h"

#include <string>
#include <vector>

namespace engine {

struct SwapRename {
    std::string temp_name;   /* file name in the folder, no separator */
    std::string final_name;
};

constexpr const char *temp_suffix = ".pdxkeep-new";
constexpr const char *journal_suffix = ".pdxkeep-journal";
constexpr const char *journal_tmp_suffix = ".pdxkeep-journal.tmp";
constexpr size_t journal_max_renames = 512;
constexpr size_t journal_max_size = 16 + journal_max_renames * 2 * 256 + 4;
constexpr uint16_t journal_version = 1;

/* "Customer.DB" -> "Customer.DB.pdxkeep-new" */
std::string temp_name_for(const std::string &member_name);
/* "Customer" -> "Customer.pdxkeep-journal" */
std::string journal_name_for(const std::string &table_base);

/* A name that the journal may hold: not empty, at most 255 bytes, no
 * separator of either kind, not "." or "..", no NUL. */
bool is_plain_file_name(const std::string &name);

/* A rename that a pack of table_base does, and so the only kind its
 * journal may name: "<table_base>.<ext>.pdxkeep-new" over
 * "<table_base>.<ext>", ext one of the members a pack rewrites (DB, PX,
 * Xnn, XGn, MB: paradox::pack_rewrites), the base compared without regard to case.  A journal is
 * checked against accidents only, so this is what keeps one that names
 * other files of the folder from renaming them. */
bool is_pack_rename(const std::string &table_base, const SwapRename &r);

/* The journal's bytes for these renames (exposed for the tests). */
std::vector<uint8_t> encode_journal(const std::vector<SwapRename> &renames);
/* Parses and checks a journal; false for anything but a whole, valid one. */
bool decode_journal(const std::vector<uint8_t> &bytes, std::vector<SwapRename> *renames);

/* Writes the journal of table_base into dir: .tmp name, flush, rename to
 * the final name, flush the folder. */
os::Status write_journal(const std::string &dir, const std::string &table_base,
                         const std::vector<SwapRename> &renames);

enum class JournalState { valid, missing, damaged, unreadable };
/* Reads the journal at path (no folder search). */
JournalState read_journal(const std::string &path, std::vector<SwapRename> *renames,
                          os::Status *io = nullptr);

/* Does the renames of a valid journal that are still to do (a temporary
 * that is gone was renamed already), flushes the folder, then removes the
 * journal and flushes again.  Safe to run any number of times. */
os::Status complete_swap(const std::string &dir, const std::string &journal_name,
                         const std::vector<SwapRename> &renames);

/* What recovery found in a folder. */
struct RecoveryReport {
    unsigned completed = 0;     /* swaps finished from their journal */
    unsigned removed = 0;       /* temporaries of packs that had not reached their journal */
    std::vector<std::string> problems;  /* plain English: what could not be done */
    os::Status first_failure;           /* of the first problem (Err::io if not a file error) */
    /* When there was nothing to do: the folder's names as listed, so that
     * a caller need not list it again at once.  Empty otherwise. */
    bool untouched = false;
    std::vector<std::string> names;
};

/* Completes every unfinished swap in dir from its journal, and removes the
 * temporaries of packs that never wrote one.  A table whose .DB somebody
 * holds (a pack at work, another program) keeps its temporaries; a damaged
 * journal is left alone with its table and reported. */
RecoveryReport recover_swaps(const std::string &dir);

uint32_t crc32_ieee(const uint8_t *p, size_t n, uint32_t crc = 0);

} // namespace engine

#endif
