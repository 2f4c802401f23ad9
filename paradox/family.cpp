/*
 * Sorts out which names in a directory listing belong to one table, and matches found names with
 * recorded ones. family_members() takes the names that share the table's base and asks
 * member_kind() about each extension; what it does not recognise is left out. The functions work
 * on strings alone and keep no state, so the caller supplies the listings.
 */
#include "paradox/family.h"

#include <algorithm>

#include "os/file.h"

namespace paradox {


static bool is_hex(char c)
{
    c = os::upper_ascii(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

static bool is_alnum(char c)
{
    c = os::upper_ascii(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

std::optional<MemberKind> member_kind(std::string_view ext)
{
    const std::string e = os::upper_ascii(ext);
    static const struct { const char *ext; MemberKind kind; } fixed[] = {
        {"DB", MemberKind::db},   {"PX", MemberKind::px},   {"MB", MemberKind::mb},
        {"VAL", MemberKind::val}, {"TV", MemberKind::tv},   {"FAM", MemberKind::fam},
        {"F", MemberKind::other}, {"R", MemberKind::other}, {"SET", MemberKind::other},
    };
    for (const auto &f : fixed)
        if (e == f.ext)
            return f.kind;
    /* .Xnn / .Ynn: two hex digits; .XGn / .YGn: one digit or letter. */
    if (e.size() == 3 && (e[0] == 'X' || e[0] == 'Y')) {
        // G is no hex digit, so this test and the next cannot both match: XG0 is xg, X0A is x, and
        // X0G is neither.
        if (e[1] == 'G' && is_alnum(e[2]))
            return e[0] == 'X' ? MemberKind::xg : MemberKind::yg;
        if (is_hex(e[1]) && is_hex(e[2]))
            return e[0] == 'X' ? MemberKind::x : MemberKind::y;
    }
    /* .Fn / .Rn: forms and reports, one or two digits. */
    if ((e.size() == 2 || e.size() == 3) && (e[0] == 'F' || e[0] == 'R')) {
        // A bare F or R was matched by the table above, so at least one character is checked here:
        // F12 passes, F1A does not.
        bool digits = true;
        for (size_t i = 1; i < e.size(); i++)
            digits = digits && e[i] >= '0' && e[i] <= '9';
        if (digits)
            return MemberKind::other;
    }
    return std::nullopt;
}

std::vector<FamilyMember> family_members(const std::vector<std::string> &names,
                                         std::string_view base)
{
    std::vector<FamilyMember> out;
    size_t dbs = 0;
    for (const std::string &n : names) {
        size_t dot = n.rfind('.');
        // The last dot must come right after the base: for base "orders", "orders.old.db" has it
        // at 10, not 6, and is skipped.
        if (dot == std::string::npos || dot != base.size())
            continue;
        if (!os::same_name(std::string_view(n).substr(0, dot), base))
            continue;
        std::string_view ext = std::string_view(n).substr(dot + 1);
        if (auto kind = member_kind(ext)) {
            out.push_back({n, std::string(ext), *kind});
            dbs += *kind == MemberKind::db;
        }
    }
    /* Case twins: a.db and A.DB can only both be there where case counts,
     * and there they are two tables. */
    if (dbs > 1)
        std::erase_if(out, [&](const FamilyMember &m) {
            // Only names that spell the base exactly as the caller did remain; if none does, the
            // result is empty.
            return std::string_view(m.file_name).substr(0, base.size()) != base;
        });
    // The .DB comes first, the rest by folded name; the raw name breaks ties, so the order does
    // not depend on that of the listing.
    std::sort(out.begin(), out.end(), [](const FamilyMember &a, const FamilyMember &b) {
        if ((a.kind == MemberKind::db) != (b.kind == MemberKind::db))
            return a.kind == MemberKind::db;
        const std::string fa = os::fold_name(a.file_name), fb = os::fold_name(b.file_name);
        return fa < fb || (fa == fb && a.file_name < b.file_name);
    });
    return out;
}

std::vector<size_t> pair_names(const std::vector<std::string> &found,
                               const std::vector<std::string> &recorded)
{
    constexpr size_t none = std::string::npos;
    std::vector<size_t> at(found.size(), none);
    std::vector<bool> taken(recorded.size(), false);
    // Exact matches are claimed first, so that a looser match cannot take their partner. Found
    // {A.DB, a.db} against recorded {a.db, A.DB} gives {1, 0}. Each recorded name is used at most
    // once, and a found name without a partner keeps npos.
    for (bool exact : {true, false})
        for (size_t i = 0; i < found.size(); i++)
            for (size_t k = 0; at[i] == none && k < recorded.size(); k++)
                if (!taken[k] &&
                    (exact ? found[i] == recorded[k] : os::same_name(found[i], recorded[k]))) {
                    at[i] = k;
                    taken[k] = true;
                }
    return at;
}

} // namespace paradox
