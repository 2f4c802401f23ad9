/*
 * os/file.h - the file layer.
 *
 * Every file access of the engine, the Paradox code and the tools goes
 * through here, so that the rest of the code has one shape on POSIX and on
 * Win32.  The two implementations are file_posix.cpp and file_win32.cpp.
 *
 * Paths are 8-bit strings: on Windows in the ANSI code page, with either
 * separator; file_win32.cpp turns long ones into the \\?\ form itself.
 *
 * Every operation that touches the disk counts itself for the fault
 * injection of the tests (os/fault_injection.h), which lives in this layer
 * too but is no part of what the program calls.
 */
#ifndef PDXKEEP_OS_FILE_H
#define PDXKEEP_OS_FILE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace os {

enum class Err {
    ok = 0,
    not_found,      /* no such file or folder */
    exists,         /* the name is taken */
    access,         /* permission denied, read-only */
    busy,           /* another program holds it (sharing violation, lock) */
    disk_full,
    io,             /* any other read or write failure */
    path_too_long,
    not_dir,
    invalid,        /* bad argument */
    not_file,       /* a folder, FIFO, device or socket where a file was meant */
    link,           /* a symbolic link (Windows: any reparse point) where a
                       file was meant, in an open that follows none */
    too_many_files, /* the process has as many files open as the system lets
                       it (EMFILE, ENFILE; ERROR_TOO_MANY_OPEN_FILES) */
};

struct Status {
    Err err = Err::ok;
    int sys = 0;            /* errno or GetLastError() */
    std::string path;       /* the path the failing call was given */

    explicit operator bool() const { return err == Err::ok; }
    bool ok() const { return err == Err::ok; }
};

/* "open TABLE.DB: no such file" */
std::string describe(const Status &st, const char *what);
const char *err_name(Err e);

/*
 * How an open file is shared with other programs.
 *  share_all:  others may read, write, rename and delete it (a reader that
 *              must never disturb the programs using a table);
 *  exclusive:  nobody else may open it (Win32 share mode 0); on POSIX an
 *              advisory lock that the project's own programs honour.
 */
enum class Share { share_all, exclusive };

/* Whether an open follows a symbolic link at the path's last element.
 * no_links refuses one with Err::link: for files that come from a folder
 * of others (a table's members, a log named on a command line), where a
 * link could send a read or a write somewhere else.  Links among the
 * folders above the last element are followed either way. */
enum class Follow { links, no_links };

enum class Mode {
    read,           /* existing file, read only */
    read_write,     /* existing file */
    create_new,     /* a new file, error if the name is taken; read/write */
    create_always,  /* create or truncate; read/write */
};

struct CopySeen;
struct FileKey;

/* An open file.  Its reads and writes are for one thread at a time (the
 * Win32 half moves the file pointer for them); flush() may run on
 * another thread meanwhile. */
class File {
public:
    File() = default;
    ~File();
    File(File &&o) noexcept;
    File &operator=(File &&o) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    Status open(const std::string &path, Mode mode, Share share,
                Follow follow = Follow::links);
    bool is_open() const;
    void close();

    /* Reads exactly n bytes at off; a short file gives Err::io with
     * *got (if given) set to what was read. */
    Status read_at(uint64_t off, void *buf, size_t n, size_t *got = nullptr);
    /* Reads up to n bytes; *got is what the file held there. */
    Status read_some(uint64_t off, void *buf, size_t n, size_t *got);
    Status write_at(uint64_t off, const void *buf, size_t n);
    Status size(uint64_t *out);
    Status truncate(uint64_t len);
    Status flush();                 /* to the disk, not only the cache */
    /* Gives this file (just created, open for writing) the permissions of
     * the file at `like`, and where the process may, its owner and group
     * (POSIX); on Windows the attributes a copy keeps (archive, hidden,
     * system, not-indexed).  A failure to change the owner is no failure:
     * only the owner of a file or root may give it away.  `like` is looked
     * at without following a symbolic link: a link (Windows: any reparse
     * point) gives Err::link and changes nothing, since what it names is
     * somebody else's file, not the one being replaced. */
    Status keep_attributes_of(const std::string &like);
    /* The permission bits (POSIX, without the set-id and sticky bits) or
     * the attributes a copy keeps (Windows) of the open file `like`, for a
     * new file that replaces nothing: a copy of a private file stays
     * private.  The owner stays the process's own. */
    Status keep_mode_of(const File &like);
    /* The modification and change times of the open file, as the file
     * system keeps them (POSIX: st_mtim and st_ctim to the nanosecond;
     * Windows: LastWriteTime and ChangeTime in 100 ns units).  Any write
     * moves the modification time and any write or change of attributes
     * the change time; how fine a change shows depends on the file system
     * (docs/format.md, "What a copy compares"). */
    struct Times {
        int64_t modified = 0, changed = 0;  /* nanoseconds; only compared */
        bool operator==(const Times &) const = default;
    };
    Status times(Times *out) const;
    /* What a copy compares of a member before and after it reads it
     * (engine/copy.cpp), in one look at the file: its size and times. */
    struct Look {
        uint64_t size = 0;
        Times times;
        bool operator==(const Look &) const = default;
    };
    Status look(Look *out) const;
    /* The look that the open itself took of the file (POSIX: its fstat,
     * which tells a file from a FIFO), before anything was read through
     * it; false where there is none (Windows, or after a change of ours). */
    bool opened_look(Look *out) const;
    /* Whether `path` names this open file now, as is_at() tells; if so,
     * *out is its look.  POSIX takes both from one lstat of the name (a
     * link there is not this file) and the open's own look at the file. */
    bool look_at(const std::string &path, Look *out) const;
    /* Starts writing the file's cached data to the disk without waiting
     * (Linux: sync_file_range), so that flushing several files one after
     * the other waits for the disk about once; not counted, no promise. */
    void start_flush();
    /* Lets the system drop the file's pages from its cache now (Linux:
     * posix_fadvise DONTNEED; elsewhere nothing), for a large file that
     * will not be read again and is soon removed or renamed over: the
     * system's work of dropping them is then done here, on a thread that
     * has time for it, not in the rename or close that lets go of the
     * file.  The file's bytes do not change; a later read gets them from
     * the disk.  Like flush(), it may run while another thread reads or
     * writes the file; not counted, no promise. */
    void drop_cached();

    const std::string &path() const { return path_; }
    /* Whether `path` names this open file now: false when another file was
     * renamed over it (or it was removed) since it was opened. */
    bool is_at(const std::string &path) const;

private:
    friend Status copy_data(File &, uint64_t, File &, uint64_t, uint64_t, uint64_t *,
                            const CopySeen *);
    friend Status flush_together(const std::vector<File *> &);
    friend Status file_key(const File &, FileKey *);
    friend Status read_whole(const File &, std::vector<uint8_t> *);
    friend class Dir;
#ifdef _WIN32
    void *h_ = nullptr;             /* HANDLE; INVALID_HANDLE_VALUE kept as null */
#else
    int fd_ = -1;
    /* What the open's own look at the file saw (its fstat): which file it
     * is, for look_at(), its permission bits, for keep_mode_of() (zero
     * when not known), and its size and times, for opened_look(). */
    uint64_t dev_ = 0, ino_ = 0;
    uint32_t mode_ = 0;
    bool opened_known_ = false;     /* opened_ is the open's look */
    Look opened_;
    void note_opened(const void *stat_buf);
#endif
    std::string path_;
};

/*
 * A lock file: held for as long as the object lives, by one owner at a
 * time, and given up by the system when the owner dies.
 *  - POSIX: the file is created if need be and held with flock(LOCK_EX);
 *    release() unlinks it and then closes.  An open that raced with an
 *    unlink would hold a lock on a name that is gone, so take() checks
 *    that the path still names the file it locked, and tries again.
 *  - Win32: opened with share mode 0 and FILE_FLAG_DELETE_ON_CLOSE, so
 *    nobody else can open it while it is held and the system removes it
 *    when the last handle goes, a killed process's too.
 * take() gives Err::busy when somebody else holds it.  A lock file left
 * by a crash on POSIX is held by nobody and is simply taken again.
 */
class LockFile {
public:
    LockFile() = default;
    ~LockFile() { release(); }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    Status take(const std::string &path);
    void release();
    bool held() const;
    const std::string &path() const { return path_; }
    /* Whether somebody holds the lock file at path, without creating or
     * taking it (a look for reports). */
    static bool held_by_another(const std::string &path);

private:
#ifdef _WIN32
    void *h_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string path_;
};

/*
 * The locks of the families of files of one folder, all in one lock file
 * of that folder: a family's lock is an exclusive lock of one byte of the
 * file, at an offset its key gives (family_lock_offset), so that taking a
 * family's lock is one lock call once the file is open, where a lock file
 * of its own would be a create and an unlink, two changes of the folder
 * and a new inode each.  A collision of two keys on one offset is one
 * family for the lock: it costs a busy answer, never a lock held twice.
 *
 * The protocol, the same on every platform (a program that runs it on
 * either side of a shared folder excludes the other):
 *  - byte 0 is the gate: every holder holds it shared for as long as it
 *    holds any family's byte; a family's byte is held exclusive;
 *  - a taker opens the file (creating it if need be, never through a
 *    link), takes the gate, and only then looks that the name still gives
 *    the file it opened, else starts over (it met a removal);
 *  - the holder that lets go of its last family takes the gate exclusive
 *    without waiting: when it gets it nobody holds any family, and it
 *    removes the file while it holds it.  So the file is gone whenever no
 *    family is held, as a lock file of each family would be, and a holder
 *    that dies frees its families with its handle (the system drops its
 *    locks); only the empty file is left then, for the next holder to
 *    remove or for remove_if_unused.
 *  - POSIX: open file description locks (F_OFD_SETLK), which belong to
 *    the open, not the process: two opens in one process exclude each
 *    other, and closing one drops nothing of another.  Classic fcntl
 *    locks would do neither.  Where they are missing (compiled without
 *    them, or a kernel before 3.15), take() takes the key's own lock file
 *    (own_file) as a LockFile instead, as every table had before.
 *  - Win32: LockFileEx on a handle shared for reading, writing and
 *    deletion; the file is removed by the delete disposition of the
 *    remover's handle (file_win32.cpp says why not FILE_FLAG_DELETE_ON_CLOSE).
 * This process opens a folder's lock file once for all the families it
 * holds there (a copy group takes hundreds in one destination), and keeps
 * its own record of the keys held, so that two holders of one key in it,
 * on any thread, exclude each other as two programs do.
 */
class FamilyLock {
public:
    FamilyLock() = default;
    ~FamilyLock() { release(); }
    FamilyLock(const FamilyLock &) = delete;
    FamilyLock &operator=(const FamilyLock &) = delete;
    /* The lock of `key` in the lock file at `file`; Err::busy when
     * somebody holds it (this process included), Err::link when a link is
     * at `file`.  own_file: the key's own lock file, where the platform
     * has no locks of one byte that belong to an open. */
    Status take(const std::string &file, std::string_view key, const std::string &own_file);
    void release();
    bool held() const { return held_ || own_.held(); }
    /* Whether somebody else holds key's lock, without creating the file
     * or changing anything for long (Windows, which has no look at a
     * lock, tries a shared lock of the byte and lets go at once). */
    static bool held_by_another(const std::string &file, std::string_view key,
                                const std::string &own_file);
    /* Removes the lock file at `file` when nobody holds any family in it
     * (one left by a holder that died); true when it was removed. */
    static bool remove_if_unused(const std::string &file);
    /* Whether take() locks in the folder's file (false: own files). */
    static bool one_file();
    /* Lets go of every lock of `locks` (a copy group's hundreds), in the
     * order of their bytes, lowest first.  Linux keeps an open's locks of
     * a file in one list in that order and walks it from the lowest to
     * find the byte let go, so that one let go in any other order costs a
     * walk past every byte below it: thousands of families in one folder
     * made that a cost that grew with the square of their number. */
    static void release_together(const std::vector<FamilyLock *> &locks);

private:
    std::string file_, key_;
    uint64_t offset_ = 0;
    bool held_ = false;
    LockFile own_;
};
/* The offset of key's byte: 1 + (FNV-1a 64 of key's bytes) mod 2^48.
 * A fixed hash, since programs of any build must agree on it; 2^48
 * leaves a collision among a few thousand families at about 1 in 10^8
 * and keeps every offset below the 2^63 of a signed 64-bit off_t and of
 * every network file system's lock range that takes 64-bit offsets. */
uint64_t family_lock_offset(std::string_view key);

/* Copies up to n bytes from src at src_off to dst at dst_off, in steps of
 * copy_chunk (each one read and one write for the fault counter); *copied
 * is what was copied, less than n only when src ended first.  Uses the
 * system's in-kernel copy where there is one (copy_file_range on Linux).
 * `seen`, when given, is handed every piece copied, in order, exactly as
 * dst holds it: on Linux each piece is read back from dst once it is
 * written (one more counted read, counted where it stands), elsewhere it
 * is the buffer written.  So a digest of what was copied is of the very
 * bytes of the copy, never of a second read of a source that may have
 * changed.  On Linux the read-back of a copy of more than one piece runs
 * on a helper thread, which calls seen->fn while this one goes on
 * copying: seen->fn must not touch what the caller's thread uses meanwhile
 * (a digest of its own is fine); it is never called after copy_data
 * returns. */
constexpr size_t copy_chunk = size_t(1) << 20;
struct CopySeen {
    void (*fn)(void *ctx, const void *data, size_t n);
    void *ctx;
};
Status copy_data(File &src, uint64_t src_off, File &dst, uint64_t dst_off, uint64_t n,
                 uint64_t *copied, const CopySeen *seen = nullptr);

/* Whether two paths name the same existing file (hard links, other
 * spellings, letter case on Windows); false when either is missing. */
bool same_file(const std::string &a, const std::string &b);

struct DirEntry {
    std::string name;   /* no folder */
    bool is_dir = false;
    uint64_t size = 0;
};

/* The entries of a folder, without "." and "..", in no particular order. */
Status list_dir(const std::string &dir, std::vector<DirEntry> *out);
/* Only the names of the files (not folders) in dir: cheaper than list_dir
 * where the sizes are not needed (no stat of each entry on POSIX). */
Status list_file_names(const std::string &dir, std::vector<std::string> *out);

bool is_dir(const std::string &path);
bool exists(const std::string &path);

/* What a name in a folder is, without following a symbolic link. */
enum class Kind { missing, file, dir, link, other /* FIFO, device, socket */ };
Kind kind_of(const std::string &path);
/* For a symbolic link, what it points to (as stored); "" otherwise. */
std::string link_target(const std::string &path);

/* The names in dir that begin with `base` and a dot, the base matched as
 * same_name() does: the family of a table and the files kept beside it.
 * Folders are among them, so that one named like a member is refused
 * when it is opened (Err::not_file) rather than silently passed over.  Cheap for one table in a folder of
 * thousands:
 *  - POSIX, which lists a folder only whole, and Win32 on NTFS on a fixed
 *    drive (where Wine reads a folder whole for any lookup that misses,
 *    a pattern's included): the folder is listed once and its names
 *    kept, and kept again for as long as the folder's modification time
 *    shows no change by another program (see kept_names.cpp for when it
 *    is trusted);
 *  - Win32 elsewhere (FAT, exFAT and file servers, whose folder times do
 *    not follow every change): FindFirstFile with the pattern "base.*",
 *    which the file system (or the server) filters.
 * The file layer's own creates, renames and removals keep the kept names
 * current. */
Status list_family_names(const std::string &dir, std::string_view base,
                         std::vector<std::string> *out);
/* The names in dir that end with a dot and `ext` (spelled exactly so),
 * folders among them, taken as list_family_names takes its names (the
 * kept names, or the pattern "*.ext").  For the few files of one
 * kind that may lie among thousands of others (the journals beside the
 * tables of a backup folder). */
Status list_names_with_extension(const std::string &dir, std::string_view ext,
                                 std::vector<std::string> *out);
/* Every name in dir, folders and other non-files included, without "."
 * and "..". */
Status list_names(const std::string &dir, std::vector<std::string> *out);

/* A folder's names, listed once, to take the families of many tables
 * from: family(base) gives what list_family_names(dir, base) gave at the
 * moment of the listing, without a look at the folder per table.  What
 * changes in the folder after list() is not in it, but for the names
 * given to add() and remove(). */
class FolderNames {
public:
    Status list(const std::string &dir);
    void add(const std::string &name);
    void remove(const std::string &name);
    void family(std::string_view base, std::vector<std::string> *out) const;
    /* The names whose last dot is followed by ext, spelled exactly so. */
    void with_extension(std::string_view ext, std::vector<std::string> *out) const;

private:
    std::unordered_set<std::string> names_;
    /* fold_name(base) -> the names that begin with base and a dot, for
     * every dot of a name (a base has no dot, but a journal's name holds
     * a member's whole name) */
    std::unordered_multimap<std::string, std::string> by_base_;
    /* what follows the last dot -> the names: a set for each, since one
     * extension ("DB", or a temporary's suffix) may hold every table of a
     * folder of thousands, and a name is removed from it at each rename */
    std::unordered_map<std::string, std::unordered_set<std::string>> by_ext_;
};
/*
 * A folder opened and held, and the names directly in it looked at and
 * removed relative to it, never through a symbolic link: for a folder
 * whose names are outside input (the dated folders of a backup set), where
 * a link or a folder swapped for one between a look and a removal could
 * send a removal somewhere else.
 *  - POSIX: a descriptor of the folder (O_DIRECTORY | O_NOFOLLOW for a
 *    subfolder), and openat, fstatat and unlinkat on it, so that every
 *    name is taken in the folder that was opened, whatever is renamed
 *    over its path meanwhile.
 *  - Win32, which has no call relative to a folder handle below ntdll: a
 *    handle opened with FILE_FLAG_BACKUP_SEMANTICS (a folder) and
 *    FILE_FLAG_OPEN_REPARSE_POINT (a junction or link itself, refused),
 *    shared for reading and writing but not for deletion, so that the
 *    folder cannot be renamed, removed or swapped for a junction while it
 *    is held; names are then taken by path under it.  A file is removed
 *    only after an open of it that follows no reparse point has shown a
 *    plain file, through that very handle.
 * Every call that touches the disk is counted for fault injection.
 */
class Dir {
public:
    struct Entry {
        std::string name;
        Kind kind = Kind::missing;  /* as the name is, no link followed */
    };
    /* Which folder it is: the same numbers mean the same folder. */
    struct Id {
        uint64_t volume = 0, index = 0;
        bool operator==(const Id &) const = default;
    };

    Dir() = default;
    ~Dir();
    Dir(Dir &&o) noexcept;
    Dir &operator=(Dir &&o) noexcept;
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    /* The folder at path; with Follow::no_links a link or junction there is
     * refused (Err::link).  A file is Err::not_dir. */
    Status open(const std::string &path, Follow follow);
    /* The folder `name` directly in parent (a plain name, no separator),
     * never through a link (Err::link). */
    Status open_sub(const Dir &parent, const std::string &name);
    bool is_open() const;
    void close();
    const std::string &path() const { return path_; }
    Status id(Id *out) const;

    /* Every name in the folder but "." and "..", with its kind. */
    Status list(std::vector<Entry> *out) const;
    /* The plain file `name` in the folder, opened for reading, shared with
     * all (Share::share_all); a link is Err::link, a folder or device
     * Err::not_file. */
    Status open_file(const std::string &name, File *out) const;
    /* Removes the plain file `name` (a missing one is no error); a link,
     * folder or other non-file is left and refused. */
    Status remove_file(const std::string &name) const;
    /* Removes the empty real folder `name` (missing is no error); a link
     * or junction is left and refused. */
    Status remove_dir(const std::string &name) const;

private:
#ifdef _WIN32
    void *h_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::string path_;
};

Status make_dir(const std::string &path);       /* one level */
Status remove_file(const std::string &path);    /* missing file is ok */
Status remove_dir(const std::string &path);     /* an empty folder; missing is ok */
/* Atomically puts from at to, replacing a file that is there. */
Status rename_replace(const std::string &from, const std::string &to);
/* Gives the file `existing` a second name `link` (a hard link, in the same
 * file system), never replacing a file there; while we hold `existing`
 * open without sharing too.  A file system without hard links (FAT, many
 * network shares), or a link across file systems, is Err::invalid, which
 * tells a caller to copy instead. */
Status hard_link(const std::string &existing, const std::string &link);
/* Whether rename_replace over path (or its removal) can be done now:
 * Win32 refuses both while another program holds the file open without
 * delete sharing (Err::busy then); always true on POSIX.  A look, not a
 * promise: the holder may come a moment later. */
Status check_replaceable(const std::string &path);
/* Flushes every one of files to the disk, as flush() does each, with one
 * wait for them all; a failure is the whole call's (which of them reached
 * the disk is then unknown).  Each file is counted as one disk operation.
 * On Linux, from flush_together_min files on, one syncfs of each file
 * system they are on: that writes the system's other dirty data too, as
 * `sync` does, and costs about what one fsync of a file costs, where an
 * fsync of each of a few thousand new small files costs a write of its
 * inode each.  Below that, and elsewhere, each is flushed in turn. */
constexpr size_t flush_together_min = 16;
Status flush_together(const std::vector<File *> &files);
/* How many files a caller that holds many open at once (a copy group)
 * should hold: half the soft limit on POSIX, a few hundred on Windows
 * (file_win32.cpp says why). */
size_t open_file_budget();
/* Makes a rename or a removal in dir durable (fsync of the folder on
 * POSIX; nothing to do on Win32). */
Status flush_dir(const std::string &dir);
/* A small file written whole so that a reader finds the old one or the
 * new one, never a part: the text goes into path + ".tmp" (created, or
 * truncated when a run before was stopped), which is flushed, renamed over
 * path and the folder flushed.  A failure before the rename removes the
 * .tmp and leaves path as it was; one of the folder's flush leaves the new
 * text in place, perhaps not yet on the disk. */
Status replace_file_contents(const std::string &path, std::string_view text);
Status free_space(const std::string &dir, uint64_t *bytes);

/* Folder of the running executable, with a trailing separator. */
std::string executable_dir();
/* An environment variable, or "" when unset. */
std::string get_env(const char *name);

/* A file name as the platform compares names without regard to case, so
 * that two names are one when their folds are equal: on Windows the
 * letters of the ANSI code page upper-cased (Cyrillic too, as the file
 * system sees them); on POSIX ASCII and the Cyrillic letters of UTF-8. */
std::string fold_name(std::string_view name);
/* Whether two file names are one on this platform's file systems, as
 * fold_name() compares them (Cyrillic letters included). */
bool same_name(std::string_view a, std::string_view b);
/* ASCII letters upper-cased, every other byte as it is: for extensions,
 * fixed names (PARADOX.LCK) and wildcards. */
char upper_ascii(char c);
std::string upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
/* Takes the first line off text and gives it without its LF or CR LF (a
 * last line without one included): the line reader of the text files the
 * program reads, the alias catalogue and a backup's manifest. */
std::string_view take_line(std::string_view &text);

/* A name or an engine text made fit for one line of a text file that
 * pdxkeep writes (a backup's manifest, the log): each byte 0x00-0x1F,
 * 0x7F and the backslash becomes "\xHH" (two upper-case hex digits), every
 * other byte stays.  So a name never makes a line of its own (a line feed
 * in a name cannot forge a line), and unescape_controls gives it back
 * exactly. */
std::string escape_controls(std::string_view text);
/* The reverse; false for a backslash that is not "\x" and two hex digits. */
bool unescape_controls(std::string_view text, std::string *out);
/* A line that people read (the console, the log) made one line: the
 * control bytes as escape_controls writes them, the backslash kept, so
 * that a Windows path in an engine text reads as it is.  Not reversible;
 * what must be read back goes through escape_controls. */
std::string escape_line(std::string_view text);

/* A name or text of the file layer (the ANSI code page on Windows, the
 * file system's bytes on POSIX) in UTF-8, the encoding of the text files
 * pdxkeep writes, and back; both the identity on POSIX.  The way back
 * fails for text that is not UTF-8 or has a character the ANSI code page
 * lacks (no file name of this system then). */
std::string native_to_utf8(std::string_view text);
bool native_from_utf8(std::string_view utf8, std::string *out);

/* Path helpers (both separators accepted on Windows, '/' on POSIX). */
char preferred_separator();
bool is_separator(char c);
std::string join(const std::string &dir, const std::string &name);
std::string dir_part(const std::string &path);   /* with trailing separator, or "" */
std::string file_part(const std::string &path);

/* The \\?\ form of a Windows path, which the system takes beyond 260
 * characters: absolute (relative paths are put under current_dir), with
 * backslashes only and no ".", ".." or empty elements.  A pure function,
 * so that it is tested on every platform; file_win32.cpp applies it to the
 * paths that are too long for the ordinary form. */
std::string win32_long_path(const std::string &path, const std::string &current_dir);

} // namespace os

#endif
