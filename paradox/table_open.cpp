/*
 * Opening tables from disk: the only place where the Paradox code touches
 * files, always through the file layer.
 */
#include "paradox/table.h"

#include <memory>

#include "os/file.h"

namespace paradox {

MaybeError open_file_reader(const std::string &path, Reader *out)
{
    auto f = std::make_shared<os::File>();
    os::Status st = f->open(path, os::Mode::read, os::Share::share_all);
    if (!st)
        return Error{path, "open", -1, -1, os::describe(st, "open")};
    uint64_t size = 0;
    st = f->size(&size);
    if (!st)
        return Error{path, "open", -1, -1, os::describe(st, "size of")};
    out->size = size;
    out->read = [f](uint64_t off, void *buf, size_t n) {
        return bool(f->read_at(off, buf, n));
    };
    return std::nullopt;
}

MaybeError Table::open(const std::string &db_path)
{
    const std::string dir = os::dir_part(db_path);
    std::vector<os::DirEntry> entries;
    os::Status st = os::list_dir(dir.empty() ? std::string(".") : dir, &entries);
    if (!st)
        return Error{db_path, "open", -1, -1, os::describe(st, "list the folder of")};
    std::vector<std::string> names;
    for (const os::DirEntry &e : entries)
        if (!e.is_dir)
            names.push_back(e.name);
    return open(db_path, names);
}

MaybeError Table::open(const std::string &db_path, const std::vector<std::string> &names)
{
    const std::string dir = os::dir_part(db_path);
    const std::string file = os::file_part(db_path);
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || !os::iequals_ascii(std::string_view(file).substr(dot + 1), "DB"))
        return Error{db_path, "open", -1, -1, "not a .DB file name"};
    const std::string base = file.substr(0, dot);

    /* The .DB named on the command line first; the other members of its
     * family (matched without regard to case) after it. */
    std::vector<FileSource> files;
    Reader r;
    if (auto e = open_file_reader(db_path, &r))
        return e;
    files.push_back({db_path, std::move(r)});
    std::vector<FamilyMember> members = family_members(names, base);
    for (const FamilyMember &m : members) {
        if (m.kind == MemberKind::db)
            continue;
        const std::string path = dir + m.file_name;
        if (m.kind == MemberKind::px || m.kind == MemberKind::mb || m.kind == MemberKind::x ||
            m.kind == MemberKind::xg || m.kind == MemberKind::y || m.kind == MemberKind::yg) {
            Reader mr;
            if (auto e = open_file_reader(path, &mr))
                return e;
            files.push_back({path, std::move(mr)});
        } else {
            files.push_back({path, Reader{}});
        }
    }
    if (auto e = open_members(std::move(files)))
        return e;
    dir_ = dir;
    /* Keep the family as the folder spells it, the .DB first. */
    members_ = members;
    return std::nullopt;
}

} // namespace paradox
