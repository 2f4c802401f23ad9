/*
 * Compares the files of a backup folder with what its manifest records and names each difference
 * as a MemberFault. read_folder_manifest supplies the manifest, check_members compares one table's
 * files, and check_backup_files does so for each copied table and then looks for tables that the
 * manifest does not have in place. Both checks match names through paradox::pair_names and open
 * files for reading only. The fault functions turn the results into words.
 */
#include "pdxtool/manifest_check.h"

#include <algorithm>

#include "paradox/digest.h"
#include "paradox/family.h"

namespace pdxtool {

// out.manifest may be used only when the state is read. With unreadable, why holds the reason.
FolderManifest read_folder_manifest(const std::string &folder)
{
    FolderManifest out;
    os::Dir dir;
    std::string text;
    os::Status st = dir.open(folder, os::Follow::links);
    if (st)
        st = read_manifest_text(dir, &text);
    // not_found can mean the manifest or the folder itself. Only an existing folder counts as one
    // without a manifest; a missing folder goes on to unreadable.
    if (st.err == os::Err::not_found && os::is_dir(folder))
        return out; /* no manifest: not a dated backup of ours */
    // Unreadable is assumed until the text has parsed.
    out.state = FolderManifest::State::unreadable;
    if (st.err == os::Err::invalid)
        out.why = "too big to be a backup manifest";
    else if (!st)
        out.why = os::describe(st, "read");
    else if (!parse_manifest(text, &out.manifest))
        out.why = "does not read as a backup manifest";
    else
        out.state = FolderManifest::State::read;
    return out;
}

std::string fault_words(const MemberFault &f)
{
    switch (f.what) {
    case MemberFault::What::missing: return "missing (" + f.why + ")";
    case MemberFault::What::extra: return "not in the manifest";
    case MemberFault::What::changed: return "changed: " + f.why;
    case MemberFault::What::unreadable: return "cannot be read: " + f.why;
    }
    return "";
}

std::string fault_text(const MemberFault &f) { return f.name + ": " + fault_words(f); }

// Gives "A.DB: not in the manifest; B.DB: not in the manifest" for two faults and an empty string
// for none.
std::string faults_text(const std::vector<MemberFault> &faults)
{
    std::string s;
    for (const MemberFault &f : faults)
        s += (s.empty() ? "" : "; ") + fault_text(f);
    return s;
}

namespace {

std::vector<paradox::FamilyMember> family_of(const std::string &folder, const std::string &base,
                                             os::Status *st)
{
    std::vector<std::string> names;
    *st = os::list_family_names(folder, base, &names);
    // An empty result can mean no files or a failed listing, so the caller has to look at *st.
    return *st ? paradox::family_members(names, base) : std::vector<paradox::FamilyMember>{};
}

std::string bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

} // namespace

// Gives at most one fault per file. `checked` may be null; it counts the files read to their end,
// changed ones included, but not those that are extra or unreadable.
std::vector<MemberFault> check_members(const std::string &folder, const ManifestTable &t,
                                       size_t *checked)
{
    using What = MemberFault::What;
    std::vector<MemberFault> faults;
    if (checked)
        *checked = 0;
    /* A version 1 manifest records no members: nothing to compare. */
    if (t.members.empty())
        return faults;
    os::Status st;
    const std::vector<paradox::FamilyMember> family =
        family_of(folder, table_base(t.file_name), &st);
    if (!st) {
        faults.push_back({What::unreadable, t.file_name, os::describe(st, "list")});
        return faults;
    }
    std::vector<std::string> found, recorded;
    for (const paradox::FamilyMember &m : family)
        found.push_back(m.file_name);
    for (const ManifestMember &m : t.members)
        recorded.push_back(m.file_name);
    // at[i] is the index in `recorded` that found[i] pairs with, or npos. With A.DB and A.MB found
    // and A.DB and A.PX recorded, at is {0, npos}: A.MB is extra, and index 1, which occurs
    // nowhere in at, makes A.PX missing.
    const std::vector<size_t> at = paradox::pair_names(found, recorded);
    for (size_t i = 0; i < found.size(); i++) {
        if (at[i] == std::string::npos) {
            faults.push_back({What::extra, found[i], ""});
            continue;
        }
        const ManifestMember &want = t.members[at[i]];
        /* The whole file, read through an open that follows no link: what
         * a restore would put in place. */
        os::File f;
        std::string digest;
        uint64_t size = 0;
        st = f.open(os::join(folder, found[i]), os::Mode::read, os::Share::share_all,
                    os::Follow::no_links);
        if (st)
            st = paradox::file_digest(f, &digest, &size);
        if (!st) {
            faults.push_back({What::unreadable, found[i],
                              st.err == os::Err::link ? "it is a symbolic link"
                              : st.err == os::Err::not_file ? "it is not a plain file"
                                                            : os::describe(st, "read")});
            continue;
        }
        if (checked)
            ++*checked;
        // A file of another size has another digest as well, so the digest is compared only when
        // the sizes agree and one change is not told twice.
        if (size != want.size)
            faults.push_back({What::changed, found[i],
                              bytes(size) + ", the manifest records " + std::to_string(want.size)});
        else if (digest != want.digest)
            faults.push_back({What::changed, found[i],
                              "its digest is " + digest + ", the manifest records " + want.digest});
    }
    for (size_t k = 0; k < recorded.size(); k++)
        if (std::find(at.begin(), at.end(), k) == at.end())
            faults.push_back({What::missing, recorded[k],
                              "the manifest records " + bytes(t.members[k].size)});
    return faults;
}

std::vector<MemberFault> check_backup_files(const std::string &folder, const Manifest &m,
                                            size_t *checked)
{
    std::vector<MemberFault> faults;
    if (checked)
        *checked = 0;
    /* The tables the manifest has in place, sound or damaged. */
    std::vector<const ManifestTable *> in_place;
    // Base names of the copied tables only. Files found for a table with another result count as
    // extra.
    std::vector<std::string> recorded;
    for (const ManifestTable &t : m.tables)
        if (t.result == "copied") {
            in_place.push_back(&t);
            recorded.push_back(table_base(t.file_name));
        }
    for (const ManifestTable *t : in_place) {
        size_t n = 0;
        std::vector<MemberFault> f = check_members(folder, *t, &n);
        faults.insert(faults.end(), f.begin(), f.end());
        if (checked)
            *checked += n;
    }
    /* The tables of the folder that are none of those: every file extra. */
    std::vector<std::string> names, tables;
    if (os::Status st = os::list_file_names(folder, &names); !st) {
        // The faults and the count gathered from the tables so far are still returned.
        faults.push_back({MemberFault::What::unreadable, folder, os::describe(st, "list")});
        return faults;
    }
    // Makes the order of the faults independent of the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const size_t dot = n.rfind('.');
        // "A.B.db" gives the table "A.B"; a file named just ".DB" has no base name and is passed
        // over.
        if (dot != std::string::npos && dot > 0 && os::iequals_ascii(n.substr(dot + 1), "DB"))
            tables.push_back(n.substr(0, dot));
    }
    const std::vector<size_t> at = paradox::pair_names(tables, recorded);
    for (size_t i = 0; i < tables.size(); i++) {
        // check_members has dealt with this table already, even where a version 1 manifest left it
        // nothing to compare.
        if (at[i] != std::string::npos)
            continue;
        os::Status st;
        for (const paradox::FamilyMember &fm : family_of(folder, tables[i], &st))
            faults.push_back({MemberFault::What::extra, fm.file_name, ""});
    }
    return faults;
}

} // namespace pdxtool
