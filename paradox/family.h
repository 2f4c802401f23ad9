/*
 * paradox/family.h - which files of a folder belong to a table.
 *
 * A table is the set of files in one folder that share the base name of its
 * .DB; names are matched as the platform compares them (os::same_name),
 * on every platform, because real folders mix cases (customer.db beside
 * customer.VAL).  One exception, for case-sensitive file systems: when two
 * or more .DB files of the folder have names that differ only in case
 * (a.db and A.DB), they are different tables, and each one's family is
 * the files whose base is spelled exactly as its own.  Lock files are
 * never members.
 */
#ifndef PDXKEEP_PARADOX_FAMILY_H
#define PDXKEEP_PARADOX_FAMILY_H

#include "os/file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paradox {

enum class MemberKind {
    db,         /* .DB   header and data blocks */
    px,         /* .PX   primary index */
    mb,         /* .MB   blobs */
    val,        /* .VAL  validity checks, lookups, referential integrity */
    x,          /* .Xnn  one-field secondary index (nn two hex digits) */
    y,          /* .Ynn  its index */
    xg,         /* .XGn  composite or named secondary index */
    yg,         /* .YGn  its index */
    tv,         /* .TV   table view */
    fam,        /* .FAM  family list */
    other,      /* .F .Fn .R .Rn .SET: forms, reports, settings of the DOS product */
};

struct FamilyMember {
    std::string file_name;  /* as in the folder */
    std::string ext;        /* its extension as in the folder, without the dot */
    MemberKind kind;
};

/* The member kind that an extension (without the dot, any case) names. */
std::optional<MemberKind> member_kind(std::string_view ext);

/* The members of table `base` (no extension) among the file names of one
 * folder, the .DB first, then in name order.  With case twins (see above)
 * only the exact spelling of base is taken. */
std::vector<FamilyMember> family_members(const std::vector<std::string> &names,
                                         std::string_view base);

/* Pairs each of `found` (the names a folder has) with one of `recorded`
 * (the names a record of the family has, a backup's manifest): the exact
 * spelling first, then a name that the platform takes for the same
 * (os::same_name), each recorded name taken once.  at[i] is the index
 * into recorded of found[i], or std::string::npos when it has none. */
std::vector<size_t> pair_names(const std::vector<std::string> &found,
                               const std::vector<std::string> &recorded);

} // namespace paradox

#endif
