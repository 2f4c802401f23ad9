/*
 * engine/copy.h - the table copy (DbiCopyTable), internal.
 *
 * A copy of table T to destination D (a folder and a base name) runs:
 *
 *  1. The source family: T's own names in its folder (os::list_family_names,
 *     so a folder of thousands of tables is not listed once per table),
 *     after recovery has put right an earlier pack of T there (a pack at
 *     work on T makes the copy busy).
 *  2. A Replacement of D's family (engine/replace.h): D's lock for the
 *     whole copy, and what an earlier copy there left put right.
 *  3. Write: every member of T's family (never a lock file) is copied,
 *     with every source file open for reading with full sharing, to its
 *     temporary in D's folder.  Before and after, T's .DB header bytes,
 *     every member's size and the family's file names are taken; when they
 *     differ, the temporaries go and the copy starts over, three tries in
 *     all, then DBIERR_TABLECHANGED.
 *  4. Commit: the new members are renamed in, the .DB last, and members of
 *     an older copy that T does not have are removed, under the journal.
 *
 * A new member takes the name of the older copy's member that it replaces
 * when the two differ only in case, so that a rename replaces it on every
 * file system; else it is D's base and the source member's extension.
 */
#ifndef PDXKEEP_ENGINE_COPY_H
#define PDXKEEP_ENGINE_COPY_H

namespace engine {

/* Copies of a source that keeps changing before DBIERR_TABLECHANGED. */
constexpr int copy_tries = 3;

} // namespace engine

#endif
