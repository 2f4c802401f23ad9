/*
 * pdxtool verify FOLDER, for a folder that holds a backup manifest: every
 * file of the backup against the size and digest that the manifest
 * recorded (manifest_check.h), after the table checks of its tables.
 *
 * Its lines start with their result word as the tables' lines do: a file
 * that is missing, changed or not in the manifest is "damaged" (the backup
 * is not the copy that was checked when it was made), one that cannot be
 * read "failed"; all holding is one "ok" line for the manifest.  They are
 * no tables' lines, so the summary counts them apart.
 */
#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/commands.h"
#include "pdxtool/manifest_check.h"

namespace pdxtool {

size_t verify_backup_files(const std::string &folder, RunLog &log)
{
    const FolderManifest fm = read_folder_manifest(folder);
    const std::string path = os::join(folder, manifest_name);
    if (fm.state == FolderManifest::State::none)
        return 0;
    if (fm.state == FolderManifest::State::unreadable) {
        log.failure(table_line("damaged", path, fm.why));
        return 1;
    }
    const Manifest &m = fm.manifest;
    if (m.version == 1) {
        log.line(table_line("warning", path,
                            "a version 1 manifest records no sizes or digests; the tables were "
                            "checked by the table checks alone"));
        return 0;
    }
    for (const ManifestTable &t : m.tables)
        if (t.result == "copied" && t.members.empty())
            log.line(table_line("warning", os::join(folder, t.file_name),
                                "the manifest records no sizes or digests of its files; checked "
                                "by the table checks alone"));
    size_t checked = 0;
    const std::vector<MemberFault> faults = check_backup_files(folder, m, &checked);
    for (const MemberFault &f : faults)
        log.failure(table_line(f.what == MemberFault::What::unreadable ? "failed" : "damaged",
                               os::join(folder, f.name), fault_words(f)));
    if (faults.empty())
        log.line(table_line("ok", path,
                            std::to_string(checked) + (checked == 1 ? " file" : " files") +
                                " as it records them"));
    return faults.size();
}

} // namespace pdxtool
