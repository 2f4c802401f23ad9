#include "engine/dbi.h"
#include "paradox/table.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

/* A pack or copy that is replacing the table's files, or that stopped in
 * the middle: its files are then a mixture that no check should call
 * sound.  The line to print, or "" when there is none. */
static std::string unfinished_replacement(const std::string &path)
{
    DBIReplaceState state = dbiREPLACENONE;
    char file[DBIMAXPATHLEN + 1] = "";
    if (DBIResult r = DbiGetReplaceState(path.c_str(), &state, file); r == DBIERR_DIRNOTFOUND) {
        return "";  /* the open of the table says what is missing */
    } else if (r != DBIERR_NONE) {
        char text[1024];
        DbiGetLastErrorText(text, sizeof text);
        return path + ": cannot look for an unfinished pack or copy beside it (" + text + ")\n";
    }
    switch (state) {
    case dbiREPLACERUNNING:
        return path + ": a pack or copy is replacing its files now; verify it again when that "
                      "is done\n";
    case dbiREPLACEBLOCKED:
        return path + ": " + file +
               " is not a file but is named like one that pdxkeep keeps beside the table; "
               "remove it, then verify again\n";
    case dbiREPLACEINTERRUPTED:
        return path + ": a pack or copy of it stopped while it was replacing its files (" + file +
               "); 'pdxtool recover " + path + "' finishes it, then verify again\n";
    default:
        return "";  /* leftovers beside a whole table: it is verified as it is */
    }
}

/* One line per table: "TABLE: ok", "TABLE: encrypted ..." or the first
 * error; warnings on lines of their own.  An encrypted table is not counted
 * as sound: only its headers could be checked, its blocks are scrambled, and
 * a zero exit status must mean that every table was verified whole. */
int run_verify(const Args &args)
{
    if (args.empty()) {
        err("usage: pdxtool verify TABLE.db...\n");
        return exit_usage;
    }
    int status = exit_ok;
    DbiInitFn(DBIINTFVER, nullptr);
    for (const std::string &path : args) {
        if (std::string line = unfinished_replacement(path); !line.empty()) {
            out(line);
            status = exit_failed;
            continue;
        }
        Table t;
        VerifyResult r;
        MaybeError e = t.open(path);
        if (!e)
            e = t.verify(&r);
        if (e) {
            /* The message starts with the file at fault; name the table first
             * when that is another member of its family. */
            out((e->file == path ? std::string() : path + ": ") + e->message() + "\n");
            status = exit_failed;
        } else if (r.encrypted) {
            out(path + ": encrypted (headers sound; the blocks are scrambled and were not checked)\n");
            status = exit_failed;
        } else {
            out(path + ": ok\n");
        }
        for (const std::string &w : r.warnings) {
            /* A warning about the .DB itself needs its name only once. */
            const std::string own = t.db().name() + ": ";
            out(path + ": warning: " + (w.starts_with(own) ? w.substr(own.size()) : w) + "\n");
        }
    }
    DbiExit();
    return status;
}

} // namespace pdxtool
