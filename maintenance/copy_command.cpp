#include "maintenance/copy_command.h"

#include <map>
#include <memory>
#include <vector>

#include "os/file.h"

namespace {

const BatchTexts kCopyTexts = {
    "\xCA\xEE\xEF\xE8\xF0\xF3\xFE: ", /* "Копирую: " */
    "\xCA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xF2\xE0\xE1\xEB\xE8\xF6 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xEE...", /* "Копирование таблиц завершено..." */
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF1\xEA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xF2\xFC \xF2\xE0\xE1\xEB\xE8\xF6\xFB:", /* "Не удалось скопировать таблицы:" */
};

} // namespace

/* One copy group per open database: the copies the engine accepted, by the
 * destination name it was given, and what it reported when the group
 * ended; then what the check of each copy in place found. */
struct CopyGroupState {
    bool open = false;
    std::map<std::string, std::string> tableByDestination;
    std::vector<std::string> accepted;   /* table names, in copy order */
    std::vector<TableResult> late;
    std::map<std::string, std::string> lateText;
    bool lost = false;   /* a report that could not be kept (out of memory) */
    std::vector<std::string> copied;     /* every copy DbiCopyTable accepted, grouped or not */
    std::map<std::string, std::vector<CopiedMember>> members;
    std::map<std::string, std::string> damageText;
    /* The engine's checks of the copies in place (DbiRegisterCopyCheck),
     * in the order it put them in place. */
    struct Check {
        std::string destination;
        DBIResult result;
        std::string text;
    };
    bool engineChecks = false;
    bool checksLost = false;
    std::vector<Check> checks;
};

namespace {

void NoteCopyFailed(const char *destination, DBIResult result, const char *text,
                    void *clientData)
{
    CopyGroupState &group = *static_cast<CopyGroupState *>(clientData);
    /* Nothing may be thrown back through the engine's C call. */
    try {
        auto it = group.tableByDestination.find(destination ? destination : "");
        if (it == group.tableByDestination.end())
            return;
        group.late.push_back({it->second, result != DBIERR_NONE ? result : DBIERR_INTERNAL});
        group.lateText[it->second] = text ? text : "";
    } catch (...) {
        group.lost = true;
    }
}

void NoteCopyChecked(const char *destination, const char *, DBIResult result, uint32_t,
                     const char *text, void *clientData)
{
    CopyGroupState &group = *static_cast<CopyGroupState *>(clientData);
    try {
        group.checks.push_back({destination ? destination : "", result, text ? text : ""});
    } catch (...) {
        group.checksLost = true; /* then every copy is checked here (CheckCopies) */
    }
}

std::string DestinationName(const std::string &tableName, const std::string &folder)
{
    /* The folder text as typed, then the platform's separator (a
     * backslash on Windows): a folder that ends in one (a drive root) gives
     * two in a row here, which the engine accepts. */
    return folder + os::preferred_separator() + TableFileName(tableName);
}

/* The copies the database has put in place, in that order: destination
 * name (empty where it was too long for the list's record) and members,
 * each copy's .DB first. */
struct PlacedCopy {
    std::string destination;
    std::vector<CopiedMember> members;
};

std::vector<PlacedCopy> ReadCopyList(hDBIDb database)
{
    std::vector<PlacedCopy> copies;
    hDBICur cursor = 0;
    if (DbiOpenCopyList(database, &cursor) != DBIERR_NONE)
        return copies;
    COPYMemberDesc d;
    while (DbiGetNextRecord(cursor, dbiNOLOCK, &d, nullptr) == DBIERR_NONE) {
        CopiedMember m;
        m.fileName = d.szMember;
        m.size = uint64_t(d.iSizeHigh) << 32 | d.iSizeLow;
        m.digest = d.szDigest;
        const size_t dot = m.fileName.rfind('.');
        if (copies.empty() || (dot != std::string::npos &&
                               os::iequals_ascii(std::string_view(m.fileName).substr(dot + 1), "DB")))
            copies.push_back({d.szDestName, {}});
        copies.back().members.push_back(m);
    }
    DbiCloseCursor(&cursor);
    return copies;
}

/* Each copy in place checked where it lies: by the engine as it put the
 * copies in place (the checks it reported, one for each copy of the list
 * and in its order), else here; the tables whose copy is damaged, or could
 * not be checked, as late results with damaged set. */
std::vector<TableResult> CheckCopies(hDBIDb database, const std::string &folder,
                                     CopyGroupState &group, const std::vector<TableResult> &late)
{
    std::vector<TableResult> damaged;
    std::vector<std::string> inPlace;
    for (const std::string &table : group.copied) {
        bool failed = false;
        for (const TableResult &l : late)
            failed = failed || l.tableName == table;
        if (!failed)
            inPlace.push_back(table);
    }
    /* The list holds the copies in the order they went in place, which is
     * the order they were made in; each one's destination, where it fits
     * the record, must be the table's. */
    std::vector<PlacedCopy> list = ReadCopyList(database);
    const bool matches = list.size() == inPlace.size();
    const bool engineChecked = group.engineChecks && !group.checksLost &&
                               group.checks.size() == list.size();
    for (size_t i = 0; i < inPlace.size(); i++) {
        const std::string &table = inPlace[i];
        DBIResult checked = DBIERR_NOSUCHTABLE;
        std::string text = "the copy is not in the engine's list of copies in place";
        const std::string destination = DestinationName(table, folder);
        if (matches && (list[i].destination.empty() || list[i].destination == destination)) {
            group.members[table] = list[i].members;
            if (engineChecked && group.checks[i].destination == destination) {
                checked = group.checks[i].result;
                text = group.checks[i].text;
            } else {
                /* The .DB as the copy named it, which on a file system
                 * where case counts may differ from the name asked for. */
                const std::string db =
                    folder + os::preferred_separator() + list[i].members[0].fileName;
                checked = DbiCheckTable(db.c_str(), nullptr);
                char words[1024] = "";
                DbiGetLastErrorText(words, sizeof words);
                text = words;
            }
        }
        /* An encrypted copy is as sound as its checks can tell: only its
         * headers can be read, and they were. */
        if (checked == DBIERR_NONE || checked == DBIERR_ENCRYPTED)
            continue;
        group.damageText[table] = text;
        damaged.push_back({table, checked, true});
    }
    group.copied.clear();
    group.checks.clear();
    return damaged;
}

} // namespace

bool FolderExists(const std::string &path)
{
    return os::is_dir(path);
}

bool MakeBackupFolder(const std::string &folder)
{
    /* The text whole, however long: cut, it would name another folder. */
    return FolderExists(folder) || os::make_dir(folder).ok();
}

DBIResult CopyOneTable(hDBIDb database, const std::string &sourceName,
                       const std::string &destinationName)
{
    return DbiCopyTable(database, DBI_TRUE16, sourceName.c_str(), nullptr,
                        destinationName.c_str());
}

DBIResult CopyListedTable(hDBIDb database, const std::string &tableName,
                          const std::string &folder)
{
    return CopyOneTable(database, TableFileName(tableName), DestinationName(tableName, folder));
}

CopyRun::CopyRun(std::string folder)
    : folder_(std::move(folder)), state_(std::make_shared<CopyGroupState>())
{
}

TableAction CopyRun::Action() const
{
    return [folder = folder_, group = state_](hDBIDb database, const std::string &tableName) {
        DBIResult copied = CopyListedTable(database, tableName, folder);
        if (copied == DBIERR_NONE)
            group->copied.push_back(tableName);
        if (group->open && copied == DBIERR_NONE) {
            group->tableByDestination[DestinationName(tableName, folder)] = tableName;
            group->accepted.push_back(tableName);
        }
        return TableOutcome(copied);
    };
}

BatchHooks CopyRun::Hooks() const
{
    BatchHooks hooks;
    hooks.afterOpen = [group = state_](hDBIDb database) {
        group->tableByDestination.clear();
        group->accepted.clear();
        group->late.clear();
        group->lost = false;
        group->checks.clear();
        group->checksLost = false;
        /* The engine checks each copy as it puts it in place, a group's
         * while it writes the next ones. */
        group->engineChecks =
            DbiRegisterCopyCheck(database, NoteCopyChecked, group.get()) == DBIERR_NONE;
        group->open = DbiBeginCopyGroup(database) == DBIERR_NONE;
    };
    hooks.beforeClose = [group = state_, folder = folder_](hDBIDb database) {
        std::vector<TableResult> late;
        if (group->open) {
            group->open = false;
            DBIResult ended = DbiEndCopyGroup(database, NoteCopyFailed, group.get());
            late.swap(group->late);
            if (ended != DBIERR_NONE && (late.empty() || group->lost)) {
                /* Failed without naming a copy, or its report could not be
                 * kept whole: none of them is known to be in place. */
                late.clear();
                for (const std::string &table : group->accepted)
                    late.push_back({table, ended});
            }
        }
        for (TableResult &damaged : CheckCopies(database, folder, *group, late))
            late.push_back(std::move(damaged));
        return late;
    };
    return hooks;
}

std::string CopyRun::LateText(const std::string &tableName) const
{
    auto it = state_->lateText.find(tableName);
    return it == state_->lateText.end() ? std::string() : it->second;
}

std::string CopyRun::DamageText(const std::string &tableName) const
{
    auto it = state_->damageText.find(tableName);
    return it == state_->damageText.end() ? std::string() : it->second;
}

std::vector<CopiedMember> CopyRun::Members(const std::string &tableName) const
{
    auto it = state_->members.find(tableName);
    return it == state_->members.end() ? std::vector<CopiedMember>() : it->second;
}

BatchOutcome RunCopyCommand(const std::string &alias, const std::string &folder,
                            BatchView &view)
{
    CopyRun run(folder);
    return RunTableBatch(alias, kCopyTexts, run.Action(), view, run.Hooks());
}
