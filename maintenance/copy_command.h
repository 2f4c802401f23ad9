/*
 * copy_command.h - "Копировать": every table of an alias into the backup
 * folder, replacing older copies.
 *
 * Portable: the folder goes through the file layer (os/file.h), which
 * takes paths beyond 260 characters on Windows in their long form, and the
 * tables through the engine.
 */
#ifndef PDXKEEP_MAINTENANCE_COPY_COMMAND_H
#define PDXKEEP_MAINTENANCE_COPY_COMMAND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbi.h"
#include "maintenance/table_batch.h"

/* True exactly when the path names an existing directory. */
bool FolderExists(const std::string &path);

/* Makes the backup folder exist: an existing one is used as it is, a
 * missing one is created, the last level only.  False when it neither
 * exists nor can be created (an empty text, a file of that name, a missing
 * parent); the caller then tells the user and runs nothing. */
bool MakeBackupFolder(const std::string &folder);

/* The batch over the alias's tables into a folder that exists. */
BatchOutcome RunCopyCommand(const std::string &alias, const std::string &folder,
                            BatchView &view);

struct CopyGroupState;

/* One member of a table's copy in place, as the engine copied it. */
struct CopiedMember {
    std::string fileName;   /* in the backup folder */
    uint64_t size = 0;
    std::string digest;     /* "xxh128:..." of the bytes copied */
};

/* The copy command's work over a batch: its table action and the hooks
 * that put the copies of each open database into one copy group, begun
 * when the database opens and ended before it closes.  A copy that the
 * group could not put in place comes back from the hook as its table's
 * failure.  A group that does not begin is no failure: the copies are then
 * put in place one at a time.
 *
 * Every copy in place (of the group, or put in place alone) is checked
 * once where it lies, before the database closes: by the engine as it
 * puts the copies in place (DbiRegisterCopyCheck, the checks of a group's
 * copies on its own thread while the next ones are written), or where the
 * engine did not report them, by DbiCheckTable on the copy's .DB in the
 * backup folder.  A copy that its checks find damaged,
 * or that cannot be checked, stays in place and comes back from the hook
 * as its table's failure with TableResult::damaged set: the batch counts
 * it and the failure report lists it. */
class CopyRun {
public:
    explicit CopyRun(std::string folder);
    TableAction Action() const;
    BatchHooks Hooks() const;
    /* The engine's words on a table's copy that failed when its group
     * ended; empty for any other table. */
    std::string LateText(const std::string &tableName) const;
    /* The engine's words on what the check of a table's copy found; empty
     * for a copy that was found sound, or not checked. */
    std::string DamageText(const std::string &tableName) const;
    /* The members of a table's copy in place (its .DB first), as the
     * engine's copy list gives them; empty for a table not in place. */
    std::vector<CopiedMember> Members(const std::string &tableName) const;

private:
    std::string folder_;
    std::shared_ptr<CopyGroupState> state_;
};

/* The copy command's table action: tableName.db into folder\tableName.db. */
DBIResult CopyListedTable(hDBIDb database, const std::string &tableName,
                          const std::string &folder);

/* One table with its family, replacing a table at the destination. */
DBIResult CopyOneTable(hDBIDb database, const std::string &sourceName,
                       const std::string &destinationName);

#endif
