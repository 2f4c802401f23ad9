/*
 * pdxtool/manifest_check.h - a backup's files against what its manifest
 * recorded of them (backup_set.h): the check that `pdxtool restore` makes
 * of each table before it hands it to the engine, and `pdxtool verify
 * FOLDER` of every table of a backup.
 *
 * The manifest names, for each table whose copy is in place, every file
 * of its family with its size and digest (XXH3-128, paradox/digest.h), as
 * the copy wrote them.  A table's files in the backup folder are its
 * family as the engine takes it (paradox/family.h: the files whose base
 * is the .DB's, as the platform compares names; a case twin's by exact
 * spelling), and each of them must be one that the manifest recorded, of
 * the recorded size and digest:
 *  - a file recorded but not there is "missing";
 *  - a file of the family that the manifest does not record (an index
 *    made since, a file copied in by hand) is "extra": it would go in
 *    place with the table and was never checked with it;
 *  - a file of another size or digest is "changed" (a disk error, an
 *    edit): whatever the table checks say of it, it is not the copy that
 *    was checked when it was made;
 *  - a file that cannot be read (a link, a folder named like a member, an
 *    I/O error) is "unreadable".
 * Names are matched as the platform compares them, the exact spelling
 * first, as the engine matches them when it restores.
 */
#ifndef PDXKEEP_PDXTOOL_MANIFEST_CHECK_H
#define PDXKEEP_PDXTOOL_MANIFEST_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "os/file.h"
#include "pdxtool/backup_set.h"

namespace pdxtool {

/* The backup manifest of a folder, read and parsed. */
struct FolderManifest {
    enum class State { none, read, unreadable };
    State state = State::none;
    Manifest manifest;
    std::string why;            /* unreadable: what is wrong, in words */
};
FolderManifest read_folder_manifest(const std::string &folder);

/* One file of a backup that is not as its manifest recorded it. */
struct MemberFault {
    enum class What { missing, extra, changed, unreadable };
    What what = What::missing;
    std::string name;           /* the file's name in the folder (missing: the manifest's) */
    std::string why;            /* changed: how; unreadable: why */
};

/* What is wrong, without the name: "missing (the manifest records 2048
 * bytes)", "not in the manifest", "changed: ...", "cannot be read: ...". */
std::string fault_words(const MemberFault &f);
/* The name and the words: "ORDERS.PX: missing (...)". */
std::string fault_text(const MemberFault &f);
/* The faults joined by "; ". */
std::string faults_text(const std::vector<MemberFault> &faults);

/* The files of table t (a table of the manifest whose copy is in place)
 * in folder against its recorded members.  *checked (when given) gets the
 * number of files of the family compared whole.  A table without
 * members (a version 1 manifest records none) has nothing to compare:
 * no faults, none checked. */
std::vector<MemberFault> check_members(const std::string &folder, const ManifestTable &t,
                                       size_t *checked = nullptr);

/* Every table of the manifest whose copy is in place, and every table of
 * the folder (each .DB and its family) that the manifest does not have in
 * place, whose files are all extra.  *checked as above, of them all. */
std::vector<MemberFault> check_backup_files(const std::string &folder, const Manifest &m,
                                            size_t *checked = nullptr);

} // namespace pdxtool

#endif
