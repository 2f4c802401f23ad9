#include "paradox/table.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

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
    for (const std::string &path : args) {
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
    return status;
}

} // namespace pdxtool
