/*
 * Keeps one table of commands and builds from it what pdxtool says about itself: the general help,
 * the help of one command, and the usage lines after a wrong command line. main looks its first
 * word up with find_command and calls the entry's run pointer, so an entry here is what makes a
 * word a command. usage_lines shapes the usage for all three texts, and catalogue_line adds the
 * part that depends on this run. The table is constant and the builders only return strings;
 * run_help and usage_error do the writing, one through text_utf8, the other through the console's
 * error calls.
 */
#include "pdxtool/help.h"

#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/console.h"

namespace pdxtool {

namespace {

/* The texts are UTF-8 (the button names are Russian); the console
 * writes them as it writes every text. */
const Command commands[] = {
    {"info", run_info, "info TABLE.db",
     "header, fields, keys, family files and what a pack would give back",
     "The table's header (version, block and record size, records, blocks in use\n"
     "and free), its code page and sort order, its fields and keys (names decoded\n"
     "from the table's code page), the files of its family, its secondary\n"
     "indexes, and how many bytes a pack would give back.\n"
     "\n"
     "exit status:\n"
     "  0  the table was read\n"
     "  1  it cannot be read, or a pack, copy or restore of it is under way or\n"
     "     stopped half way (pdxtool recover finishes that)\n"
     "  2  the command line is wrong\n"},

    {"verify", run_verify,
     "verify TABLE.db|FOLDER... [--quiet] [--log FILE]\n"
     "verify --alias ALIAS [--quiet] [--log FILE]",
     "every check of each table, of every table of a folder or of an alias",
     "Every check of each table: its headers, blocks and records, its indexes and\n"
     "its blobs, read without changing a byte.  A FOLDER stands for every table in\n"
     "it (a backup, say), --alias ALIAS for every table of the alias's folder.\n"
     "\n"
     "One line per table, starting with its result:\n"
     "  ok       sound\n"
     "  warning  sound, with something worth knowing (a line per warning)\n"
     "  damaged  where and what: the file, the offset and the check\n"
     "  refused  not checked whole: encrypted, or a pack, copy or restore of it\n"
     "           stopped half way (pdxtool recover finishes it)\n"
     "  busy     a pack, copy or restore is replacing its files now\n"
     "  failed   it could not be read (no such file, access denied)\n"
     "then a summary line: \"4 tables: 3 ok, 1 damaged\".  A folder or an alias\n"
     "without tables is a failure (\"failed: FOLDER: no tables\"): that is what an\n"
     "empty folder of a share that is not there looks like.\n"
     "\n"
     "exit status:\n"
     "  0  every table ok (warnings allowed)\n"
     "  1  a table is damaged, refused, busy or failed, a folder or alias has no\n"
     "     tables, or a line could not be written to the log\n"
     "  2  the command line is wrong, the alias does not open, or the log\n"
     "     cannot be opened\n"},

    {"dump", run_dump, "dump TABLE.db [--encoding CP] [--separator C]",
     "the records as CSV",
     "The records as CSV (RFC 4180): a line of field names, then one line per\n"
     "record in the table's order, every line ending in CRLF.  Text is decoded\n"
     "from the table's code page.  Memo and formatted-memo values are written as\n"
     "their text; binary, OLE and graphic values as their length and a digest\n"
     "(LENGTH:DIGEST).  A blob that is missing or damaged is named on standard\n"
     "error and its cell left empty; the rest is written.\n"
     "\n"
     "options:\n"
     "  --encoding CP   the output, when it goes to a file or a pipe, in the code\n"
     "                  page CP instead of UTF-8: 1251, 866, 1252, 850, 437, or\n"
     "                  65001 (utf-8, the default).  A character that CP lacks is\n"
     "                  written as ? and counted on standard error.  A console\n"
     "                  shows every character whatever CP is.\n"
     "  --separator C   the character between cells: , (the default), ; or tab\n"
     "\n"
     "For Excel on Russian Windows, which opens a CSV in code page 1251 with ;\n"
     "between cells:\n"
     "  pdxtool dump --encoding 1251 --separator ; CLIENTS.DB > CLIENTS.csv\n"
     "\n"
     "exit status:\n"
     "  0  every record and value written\n"
     "  1  the table cannot be read or is damaged, a blob is missing or damaged,\n"
     "     or a pack, copy or restore of it is under way or stopped half way\n"
     "  2  the command line is wrong\n"},

    {"pack", run_pack,
     "pack TABLE.db... [--quiet] [--log FILE]\n"
     "pack --alias ALIAS [--quiet] [--log FILE]",
     "pack tables in place, as \"Упаковка\" does",
     "Packs each table in place, as \"Упаковка\" does, so that the space of\n"
     "deleted records is given back (the .DB's blocks, and the blob file's when\n"
     "that makes it smaller).  A table is packed only when no other program has\n"
     "it open and every check finds it sound; one that is not packed is left as\n"
     "it was.\n"
     "\n"
     "One line per table, starting with its result:\n"
     "  packed   the blocks before and after, the .MB's bytes before and after\n"
     "  busy     another program has it open\n"
     "  damaged  the checks found damage (where and what); not packed\n"
     "  refused  encrypted, write-protected, marked for rebuild, an index that is\n"
     "           not supported, a link or no plain file; not packed\n"
     "  failed   what went wrong and what is left\n"
     "then a summary line: \"4 tables: 3 packed, 1 busy\".\n"
     "\n"
     "exit status:\n"
     "  0  every table packed\n"
     "  1  a table was not packed, or a line could not be written to the log\n"
     "  2  the command line is wrong, the alias does not open, or the log\n"
     "     cannot be opened (then no table is touched)\n"},

    {"backup", run_backup,
     "backup ALIAS FOLDER [--dated] [--keep N] [--quiet] [--log FILE]",
     "copy every table of an alias into FOLDER, as \"Копировать\" does",
     "Copies every table of the alias into FOLDER, as \"Копировать\" does, replacing\n"
     "older copies; FOLDER is made (the last level only) when it is missing.  The\n"
     "copies are put in place together after the last table, then each is checked\n"
     "where it lies.\n"
     "\n"
     "One line per table, starting with its result:\n"
     "  copied   its copy is in place and sound\n"
     "  damaged  copied, but the copy's checks found damage (as in the table\n"
     "           itself): the copy stays, and the line says where and what\n"
     "  busy, refused, failed\n"
     "           not copied, and why; its older copy, if any, stays\n"
     "then \"ALIAS: 3 of 4 tables copied into FOLDER, 1 failed\".\n"
     "\n"
     "options:\n"
     "  --dated    copy into a new subfolder named by the local time,\n"
     "             YYYY-MM-DD_HHMMSS, and last write the manifest\n"
     "             pdxkeep-backup.txt into it: each table's result, each copied\n"
     "             file's size and digest\n"
     "  --keep N   (with --dated) then remove old dated backups, but only after a\n"
     "             complete one: the newest N complete ones stay, and of the older\n"
     "             ones any that holds the newest sound copy of a table\n"
     "\n"
     "exit status:\n"
     "  0  every table copied and sound\n"
     "  1  a table failed or is damaged, the alias has no tables, or the manifest\n"
     "     or a line of the log could not be written\n"
     "  2  the command line is wrong, the alias does not open, or the log or\n"
     "     FOLDER cannot be made (then no table is touched)\n"},

    {"restore", run_restore,
     "restore ALIAS FOLDER [TABLE.db...] [--dry-run] [--quiet] [--log FILE]",
     "put tables of a backup back into the alias's folder",
     "Puts tables of one backup (a folder that holds pdxkeep-backup.txt) back into\n"
     "the alias's folder: every table that the manifest lists as copied and sound,\n"
     "or only the tables named (TABLE.db, without a folder).  Each table is checked\n"
     "first, its files against the sizes and digests of the manifest and by every\n"
     "check of verify; its current files are copied into a kept folder\n"
     "(pdxkeep-kept\\... in the alias's folder, never removed by pdxkeep) that the\n"
     "line names; then its whole family is replaced at once, as a copy or a pack\n"
     "replaces it.  A folder without a manifest gives the tables named only.\n"
     "\n"
     "One line per table, starting with its result:\n"
     "  restored  which files were replaced, put in place and removed, and where\n"
     "            the old ones are kept\n"
     "  ok        (--dry-run) it would be restored so\n"
     "  skipped   the manifest has no sound copy of it (not copied, or damaged)\n"
     "  busy      another program has it or its lock files open\n"
     "  damaged, refused, failed\n"
     "            not restored, and why; its current files stay as they are\n"
     "then \"ALIAS: 3 of 4 tables restored from FOLDER, 1 busy\".\n"
     "\n"
     "options:\n"
     "  --dry-run  say what would be done, and change nothing\n"
     "\n"
     "exit status:\n"
     "  0  every table restored (with --dry-run: would be)\n"
     "  1  a table was not restored, the backup has no sound table, its manifest\n"
     "     does not read, or a line could not be written to the log\n"
     "  2  the command line is wrong, the alias does not open, FOLDER is no\n"
     "     backup of the alias (no manifest and no tables named, another alias,\n"
     "     the alias's own folder), or the log cannot be opened\n"},

    {"recover", run_recover,
     "recover TABLE.db... [--quiet] [--log FILE]\n"
     "recover --set-aside TABLE.db... [--quiet] [--log FILE]",
     "finish an interrupted pack, copy or restore of a table",
     "Finishes a pack, copy or restore of each table that was interrupted (what\n"
     "the next open of its folder does too), or removes the lock file that it\n"
     "left.  A journal that cannot be finished (damaged) is described: which, what\n"
     "is wrong with it and which temporaries lie beside it.\n"
     "\n"
     "options:\n"
     "  --set-aside   move such a journal and the table's temporaries, unchanged,\n"
     "                into a kept folder (pdxkeep-kept\\...) that the line names;\n"
     "                the table is then used as its files stand: check it with\n"
     "                pdxtool verify\n"
     "\n"
     "exit status:\n"
     "  0  every table is whole (there was nothing to finish, it was finished, or\n"
     "     its journal was set aside)\n"
     "  1  a table is busy, cannot be finished, does not exist, or a line could\n"
     "     not be written to the log\n"
     "  2  the command line is wrong, or the log cannot be opened\n"},

    {"repair", run_repair,
     "repair TABLE.db... [--dry-run] [--quiet] [--log FILE]\n"
     "repair --alias ALIAS [--dry-run] [--quiet] [--log FILE]",
     "repair damaged tables in place, every record that can be saved kept",
     "Repairs each damaged table in place (or every table of the alias), giving back\n"
     "every record that can be saved and naming every loss: the chain, the counts\n"
     "and the free list made anew from what the blocks hold, the records that lie\n"
     "whole in a file cut short kept, the .PX made anew, a secondary index kept,\n"
     "made anew where its order is known with evidence, or else taken out and\n"
     "named, blob values that point nowhere made blank, and records whose keys are\n"
     "equal or out of order moved into a problems table beside it,\n"
     "TABLE_keyviol.db.  Close every program that uses the database first.  The\n"
     "table's files are kept first, as they were, in a kept folder\n"
     "(pdxkeep-kept\\... beside the table, never removed by pdxkeep) that the output\n"
     "names; the repaired table replaces the old one at once, as a pack does, and\n"
     "only when it passes every check with every saved record as it was.\n"
     "\n"
     "One line per table, starting with its result:\n"
     "  repaired       it was damaged and is repaired (with --dry-run: would be)\n"
     "  sound          nothing was wrong; nothing changed\n"
     "  cannot repair  nothing changed, and why (busy, encrypted, write protected,\n"
     "                 damage that leaves no record to save ...)\n"
     "then a line for each thing found and done, starting with its word: found,\n"
     "saved, lost, blanked, moved, uncertain, fixed, rebuilt, still to rebuild,\n"
     "kept; then \"4 tables: 1 repaired, 3 sound\".\n"
     "\n"
     "options:\n"
     "  --dry-run  say what would be done, and change nothing\n"
     "\n"
     "exit status:\n"
     "  0  every table ended sound with nothing lost (no record, no blob value,\n"
     "     no index left to rebuild)\n"
     "  1  a table could not be repaired, or lost something, or a line could not\n"
     "     be written to the log\n"
     "  2  the command line is wrong, the alias does not open, or the log cannot\n"
     "     be opened (then no table is touched)\n"},

    {"aliases", run_aliases, "aliases", "the alias catalogue: name, type and folder of each alias",
     "The alias catalogue: one line per alias, its name, type and folder.  The\n"
     "program offers the aliases of type STANDARD.\n"
     "\n"
     "exit status:\n"
     "  0  the catalogue was read\n"
     "  2  the catalogue file does not exist or cannot be read, or the command\n"
     "     line is wrong\n"},

    {"help", run_help, "help [COMMAND]", "this text, or all about one command",
     "The commands, their options and exit status, and where the alias catalogue\n"
     "is read from; with COMMAND, all about that command.  --help, -h and /? say\n"
     "the same, before or after a command.\n"
     "\n"
     "exit status:\n"
     "  0  the help was written\n"
     "  2  there is no such command\n"},
};

/* The usage lines, the first after `first`, the others after `rest`. */
std::string usage_lines(const Command &c, const char *first, const char *rest = "       ")
{
    // Puts a lead and "pdxtool " before every line of c.usage, so the table holds neither. The
    // default for `rest` is seven blanks, the width of "usage: ", which lines up the two forms of
    // verify: "usage: pdxtool verify TABLE.db|FOLDER..." and below it "       pdxtool verify
    // --alias ALIAS...". An empty usage gives an empty string.
    std::string s;
    // Holds `first` for one turn of the loop and `rest` from then on.
    const char *lead = first;
    for (const char *p = c.usage; *p;) {
        const char *end = std::strchr(p, '\n');
        // The last line has no newline after it, so its length comes from strlen. For "ab\ncd" the
        // first turn finds the newline and takes n = 2; the second finds none and takes n = 2 from
        // strlen.
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        s += std::string(lead) + "pdxtool " + std::string(p, n) + "\n";
        lead = rest;
        // Steps over the newline only where there was one. Adding 1 after the last line would put
        // p beyond the terminator and the loop would read past the string. In "ab\ncd" p goes from
        // 0 to 3 and then to 5, where the terminator ends the loop.
        p += n + (end ? 1 : 0);
    }
    return s;
}

/* The catalogue this run would read, and whether it is there. */
std::string catalogue_line()
{
    // Asks the engine for the path instead of working out the environment variable or aliases.ini
    // again, so the help names what the configuration call reports. Each of the three results
    // starts with two blanks and ends in a newline, so that callers can append it as a whole line.
    SYSConfig config;
    // config has no values before this call and is not read when the call fails.
    if (DbiGetSysConfig(&config) != DBIERR_NONE)
        return "  (its path is too long to be named here)\n";
    // Without this test an empty path would give a line that says "this run reads" and then names
    // nothing.
    if (!*config.szIniFile)
        return "  (this build has no catalogue file)\n";
    // Only a plain file counts as there. A folder at that path is shown as missing too.
    const bool there = os::kind_of(config.szIniFile) == os::Kind::file;
    // The path is shown even when the file is missing, since that tells the reader where a
    // catalogue would have to be put. It is converted because the help around it is UTF-8.
    return "  this run reads " + engine_text_to_utf8(config.szIniFile) +
           (there ? "" : " (missing: there are no aliases)") + "\n";
}

} // namespace

// Compares exact bytes, so "Verify" does not find verify. The pointer leads into the constant
// table: it stays valid for the whole run and must not be freed. No entry has an empty name, so ""
// gives null, which usage_error relies on when it is called without a command.
const Command *find_command(const std::string &name)
{
    // The first match wins, so names in the table must differ: a second entry of the same name
    // would be listed in the general help but could never be run.
    for (const Command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Joins fixed text with two parts worked out at the call, the command list and the catalogue line.
// A new entry in the table appears in the list by itself, but the shared options and exit statuses
// are written by hand, as are the command names in brackets above them, and these have to be kept
// in step with the table.
std::string general_help()
{
    std::string s = std::string("pdxtool ") + program_version() +
                    ": look at, check, copy and pack the Paradox tables of pdxkeep\n\n";
    s += "usage: pdxtool COMMAND ARGUMENTS...\n\n";
    s += "commands:\n";
    for (const Command &c : commands) {
        // Both leads are two blanks because no "usage: " stands before the first line here. With
        // the default `rest` the second line of pack would start five blanks further in than its
        // first.
        s += usage_lines(c, "  ", "  ");
        // Six blanks set the summary in below its usage, so aliases reads "  pdxtool aliases" and
        // then "      the alias catalogue: ...".
        s += "      " + std::string(c.summary) + "\n";
    }
    // main answers --version before it looks at the table, so there is no entry for it and the
    // loop above cannot list it.
    s += "  pdxtool --version\n      the program's version\n";
    s += "\n"
         "options of the commands that run over tables (verify, pack, backup, restore,\n"
         "recover, repair):\n"
         "  --quiet     only failures on the console (every line still goes to --log)\n"
         "  --log FILE  append every line to FILE too, each after a time stamp (UTF-8,\n"
         "              CRLF); its folder is made when missing; it must not be a link\n"
         "  --          ends the options (for a table named like one)\n"
         "\n"
         "exit status:\n"
         "  0  every table done: ok (verify, warnings allowed), packed, copied,\n"
         "     restored\n"
         "  1  a table is damaged, busy, refused or failed (its line says which and\n"
         "     why), or a line could not be written to the log\n"
         "  2  nothing could start: the command line is wrong, or the alias, the\n"
         "     catalogue, the log or the backup folder cannot be opened or made\n"
         "\n"
         "the alias catalogue: the file named by the environment variable\n"
         "PDXKEEP_ALIASES, else aliases.ini beside pdxtool (a scheduled task gets no\n"
         "PDXKEEP_ALIASES: put aliases.ini beside pdxtool.exe)\n";
    // Stands right after the rule about PDXKEEP_ALIASES and aliases.ini, so the reader sees at
    // once which file that rule led to in this run.
    s += catalogue_line();
    s += "\n"
         "output: a console shows every character whatever its code page; output to a\n"
         "file or a pipe is UTF-8 without a byte-order mark (dump --encoding writes\n"
         "another code page), its lines ending in CRLF on Windows; the log and the\n"
         "backup manifest are UTF-8 with a mark and CRLF line ends everywhere.\n"
         "\n"
         "pdxtool help COMMAND tells more about a command.\n";
    return s;
}

// Puts the usage, an empty line and the entry's own text first, then up to two shared paragraphs
// chosen by the command's name. info, dump and help get neither, recover gets only the first,
// aliases only the second, and verify, pack, backup, restore and repair get both. Nothing in a
// table entry says which it needs, so a new command that takes --log or an alias must be added to
// the conditions here.
std::string command_help(const Command &c)
{
    // The entry's text has to end in a newline, as those in the table do: the paragraphs below
    // begin with "\n", and only after a finished line does that make an empty one.
    std::string s = usage_lines(c, "usage: ") + "\n" + c.text;
    // name is a plain char pointer, so == between it and a literal would compare addresses; strcmp
    // compares the letters.
    if (std::strcmp(c.name, "verify") == 0 || std::strcmp(c.name, "pack") == 0 ||
        std::strcmp(c.name, "backup") == 0 || std::strcmp(c.name, "restore") == 0 ||
        std::strcmp(c.name, "recover") == 0 || std::strcmp(c.name, "repair") == 0)
        s += "\n"
             "--quiet: only failures on the console; --log FILE: every line appended to\n"
             "FILE too, each after a time stamp (pdxtool help).\n";
    // recover is not in this list because its usage takes tables by path and no alias. aliases is,
    // because the catalogue is the very thing it prints.
    if (std::strcmp(c.name, "verify") == 0 || std::strcmp(c.name, "pack") == 0 ||
        std::strcmp(c.name, "backup") == 0 || std::strcmp(c.name, "restore") == 0 ||
        std::strcmp(c.name, "repair") == 0 || std::strcmp(c.name, "aliases") == 0)
        s += "\n"
             "the alias catalogue: the file named by PDXKEEP_ALIASES, else aliases.ini\n"
             "beside pdxtool\n" +
             catalogue_line();
    return s;
}

// Reached in three ways: as the command help, from main when the first word itself asks for help,
// and from run_command with just the command's name when an argument asks for it. So "pdxtool
// verify --help" prints the same text as "pdxtool help verify".
int run_help(const Args &args)
{
    // Checked before any name is looked up: "pdxtool help pack verify" prints neither command's
    // help and ends with the status of a wrong command line.
    if (args.size() > 1)
        return usage_error("help", "help takes at most one command");
    if (args.empty()) {
        // The whole text goes out in one call with its newlines in it, unlike in usage_error,
        // which hands over single lines.
        console().text_utf8(general_help());
        return exit_ok;
    }
    const Command *c = find_command(args[0]);
    // The unknown name goes into the message, while the command given is "help", so the usage
    // lines that follow are those of help itself. The return also keeps the null pointer from
    // being dereferenced below.
    if (!c)
        return usage_error("help", "there is no command \"" + args[0] + "\"");
    console().text_utf8(command_help(*c));
    return exit_ok;
}

// Returns the status so that a command can end with a plain return of this call. For "help" and
// "help takes at most one command" it writes three lines: "pdxtool help: help takes at most one
// command", "usage: pdxtool help [COMMAND]" and "'pdxtool help help' tells more."
int usage_error(const std::string &command, const std::string &what)
{
    Console &con = console();
    // `what` can hold words from the command line, such as the name of an unknown command, so it
    // goes through error and not through error_utf8 like the fixed lines below. With an empty
    // command the blank before it is dropped too, giving "pdxtool: no command given".
    con.error("pdxtool" + (command.empty() ? "" : " " + command) + ": " + what);
    const Command *c = find_command(command);
    // main passes "" both when no command was given and when it is unknown. The lookup then gives
    // null, and the general usage line and the pointer to the command list take the place of a
    // command's own.
    std::string s = c ? usage_lines(*c, "usage: ") : "usage: pdxtool COMMAND ARGUMENTS...\n";
    s += c ? "'pdxtool help " + command + "' tells more.\n" : "'pdxtool help' lists the commands.\n";
    /* the usage lines are the program's own words: nothing to escape */
    std::string line;
    // Text after the last newline would stay in `line` and never be written. There is none,
    // because both forms of the usage and both closing sentences end in a newline.
    for (char ch : s) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        con.error_utf8(line);
        // Without this the second line would be written with the first one still in front of it.
        line.clear();
    }
    return exit_usage;
}

} // namespace pdxtool
