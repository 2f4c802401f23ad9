/*
 * paradox/family.h - which files of a folder belong to a table.
 *
 * A table is the set of files in one folder that share the base name of its
 * .DB; names are matched without regard to case on every platform, because
 * real folders mix cases (customer.db beside customer.VAL).  Lock files are
 * never members.
 */
#ifndef PDXKEEP_PARADOX_FAMILY_H
#define PDXKEEP_PARADOX_FAMILY_H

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
 * folder, the .DB first, then in name order. */
std::vector<FamilyMember> family_members(const std::vector<std::string> &names,
                                         std::string_view base);

/* ASCII letters only: for extensions and fixed names such as PARADOX.LCK. */
bool iequals(std::string_view a, std::string_view b);
/* Table and file names, as the platform compares them (Cyrillic too). */
bool same_name(std::string_view a, std::string_view b);
std::string to_upper_ascii(std::string_view s);

} // namespace paradox

#endif
