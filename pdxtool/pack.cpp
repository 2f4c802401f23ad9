#include "engine/replace.h"
#include "engine/table_pack.h"
#include "pdxtool/commands.h"

namespace pdxtool {

/* Why a pack was refused or failed, in a few words. */
static const char *reason(DBIResult r)
{
    switch (r) {
    case DBIERR_LOCKED: return "busy: in use by another program";
    case DBIERR_ENCRYPTED: return "refused: password protected";
    case DBIERR_CORRUPT: return "refused: damaged";
    case DBIERR_WRITEPROTECTED: return "refused: write protected";
    case DBIERR_NEEDSREBUILD: return "refused: marked for rebuild";
    case DBIERR_INDEXUNSUPPORTED: return "refused: index not supported";
    case DBIERR_NOTSUPPORTED: return "refused: not supported";
    case DBIERR_DISKFULL: return "failed: not enough disk space";
    case DBIERR_NOSUCHTABLE: return "failed: no such table";
    case DBIERR_NOACCESS: return "failed: access denied";
    default: return "failed";
    }
}

static std::string blocks(uint16_t n)
{
    return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

/* One line per table: "T.db: packed, 34 -> 21 blocks" (what the .DB gave
 * back), then for a table with a blob file "; .MB 1236992 -> 434176 bytes"
 * or why it stayed as it was; or the reason the table was not packed, with
 * the engine's detail.  Exit 0 only when every table was packed. */
int run_pack(const Args &args)
{
    if (args.empty()) {
        err("usage: pdxtool pack TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    for (const std::string &path : args) {
        engine::PackReport rep = engine::pack_table_file(path);
        if (rep.result == DBIERR_NONE) {
            const std::string mb = paradox::blob_gain_text(rep.plan);
            out(path + ": packed, " + std::to_string(rep.blocks_before) + " -> " +
                blocks(rep.blocks_after) + (mb.empty() ? "" : "; " + mb) + "\n");
        } else if (rep.left_to_recovery) {
            out(path + ": " + reason(rep.result) + " (" + rep.text + ")\n");
            status = exit_failed;
        } else {
            out(path + ": " + reason(rep.result) + " (" + rep.text + "); " +
                blocks(rep.blocks_before) + ", unchanged\n");
            status = exit_failed;
        }
    }
    return status;
}

/* Finishes or undoes a pack or copy of each table that stopped half way
 * (what the engine does whenever it opens the folder), and says what it
 * did.  Exit 0 when every table is left whole. */
int run_recover(const Args &args)
{
    if (args.empty()) {
        err("usage: pdxtool recover TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    for (const std::string &path : args) {
        std::string dir = os::dir_part(path), file = os::file_part(path);
        size_t dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            out(path + ": not a table file name\n");
            status = exit_failed;
            continue;
        }
        engine::FamilyRecovery r = engine::recover_family(dir, file.substr(0, dot));
        using State = engine::FamilyRecovery::State;
        if (r.state == State::clean)
            out(path + ": nothing to finish\n");
        else if (r.state == State::done)
            out(path + ": finished\n");
        else {
            out(path + ": " + (r.result == DBIERR_LOCKED ? "busy" : "failed") + " (" + r.text +
                ")\n");
            status = exit_failed;
        }
    }
    return status;
}

} // namespace pdxtool
