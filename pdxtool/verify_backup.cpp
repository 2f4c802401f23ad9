/*
 * pdxtool verify FOLDER, for a folder that holds a backup manifest: every
 * file of the backup against the size and digest that the manifest
 * recorded (manifest_check.h), after the table checks of its tables.
 */
#include "os/file.h"
#include "pdxtool/commands.h"
#include "pdxtool/manifest_check.h"

namespace pdxtool {

bool verify_backup_files(const std::string &folder)
{
    const FolderManifest fm = read_folder_manifest(folder);
    const std::string path = os::join(folder, manifest_name);
    if (fm.state == FolderManifest::State::none)
        return true;
    if (fm.state == FolderManifest::State::unreadable) {
        out_line(path + ": " + fm.why);
        return false;
    }
    const Manifest &m = fm.manifest;
    if (m.version == 1) {
        out_line(path + ": a version 1 manifest records no sizes or digests; the tables were "
                        "checked by the table checks alone");
        return true;
    }
    for (const ManifestTable &t : m.tables)
        if (t.result == "copied" && t.members.empty())
            out_line(os::join(folder, t.file_name) + ": the manifest records no sizes or digests "
                                                     "of its files; checked by the table checks "
                                                     "alone");
    size_t checked = 0;
    const std::vector<MemberFault> faults = check_backup_files(folder, m, &checked);
    for (const MemberFault &f : faults)
        out_line(os::join(folder, f.name) + ": " + fault_words(f));
    if (!faults.empty())
        return false;
    out_line(path + ": ok, " + std::to_string(checked) +
             (checked == 1 ? " file" : " files") + " as it records them");
    return true;
}

} // namespace pdxtool
