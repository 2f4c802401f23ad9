/*
 * os/file_win32.cpp - the file layer on Windows, through the 8-bit "A"
 * functions (paths in the ANSI code page).
 *
 * Sharing: Share::share_all opens with FILE_SHARE_READ | FILE_SHARE_WRITE |
 * FILE_SHARE_DELETE, so a reader never stops the programs that use a table
 * from writing, renaming or deleting it; Share::exclusive opens with share
 * mode 0, so that nobody else can open the file while we hold it and an
 * open that somebody else holds fails with Err::busy.
 */
#include "os/fault.h"
#include "os/file.h"
#include "os/kept_names.h"
#include "os/lock_sys.h"
#include "os/progress.h"

#include <windows.h>

#include <mutex>
#include <unordered_map>

namespace os {

static Err err_from_win32(DWORD e)
{
    switch (e) {
    case ERROR_SUCCESS: return Err::ok;
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME:
        return Err::not_found;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return Err::exists;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: return Err::access;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return Err::busy;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return Err::disk_full;
    case ERROR_FILENAME_EXCED_RANGE: case ERROR_BUFFER_OVERFLOW: return Err::path_too_long;
    case ERROR_DIRECTORY: return Err::not_dir;
    case ERROR_INVALID_NAME: case ERROR_INVALID_PARAMETER: return Err::invalid;
    case ERROR_TOO_MANY_OPEN_FILES: return Err::too_many_files;
    default: return Err::io;
    }
}

static Status fail(const std::string &path, DWORD e = GetLastError())
{
    return {err_from_win32(e), int(e), path};
}

/*
 * Windows limits an ordinary path to MAX_PATH (260) characters, and
 * CreateDirectory to 248 (room for an 8.3 name inside).  Longer paths work
 * only in the \\?\ form, which the system passes on without parsing it: it
 * must be absolute, use backslashes only, and hold no "." or ".." and no
 * empty element - a doubled backslash in the middle, as a folder that ends
 * in a backslash joined with a name gives, makes the name invalid there.
 * So a long path is made absolute and normalised here before the prefix is
 * put on; short paths go to the system as given, which accepts all that.
 */
static const size_t short_path_limit = MAX_PATH - 12;

static std::string current_dir()
{
    DWORD n = GetCurrentDirectoryA(0, nullptr);
    if (n == 0)
        return "";
    std::string s(n, '\0');
    DWORD m = GetCurrentDirectoryA(n, &s[0]);
    s.resize(m < n ? m : 0);
    return s;
}

/*
 * The 8-bit functions convert their path into a buffer of MAX_PATH wide
 * characters, so even in the \\?\ form they refuse a longer one
 * (ERROR_FILENAME_EXCED_RANGE; so on every Windows before 10 and under
 * Wine).  A long path therefore goes to the wide function, converted from
 * the ANSI code page exactly as the 8-bit function would have done it;
 * ordinary paths keep to the 8-bit functions.
 */
static bool is_long(const std::string &path) { return path.size() >= short_path_limit; }

static std::wstring wide_long_path(const std::string &path)
{
    std::string p = win32_long_path(path, current_dir());
    int n = MultiByteToWideChar(CP_ACP, 0, p.data(), int(p.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, p.data(), int(p.size()), &w[0], n);
    return w;
}

static std::string narrow(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return "";
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(size_t(n - 1));
    return s;
}

static HANDLE create_file(const std::string &path, DWORD access, DWORD sharing, DWORD disp,
                          DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    if (is_long(path))
        return CreateFileW(wide_long_path(path).c_str(), access, sharing, nullptr, disp, flags,
                           nullptr);
    return CreateFileA(path.c_str(), access, sharing, nullptr, disp, flags, nullptr);
}

static DWORD get_attributes(const std::string &path)
{
    if (is_long(path))
        return GetFileAttributesW(wide_long_path(path).c_str());
    return GetFileAttributesA(path.c_str());
}

static BOOL create_directory(const std::string &path)
{
    if (is_long(path))
        return CreateDirectoryW(wide_long_path(path).c_str(), nullptr);
    return CreateDirectoryA(path.c_str(), nullptr);
}

static BOOL delete_file(const std::string &path)
{
    if (is_long(path))
        return DeleteFileW(wide_long_path(path).c_str());
    return DeleteFileA(path.c_str());
}

static BOOL remove_directory(const std::string &path)
{
    if (is_long(path))
        return RemoveDirectoryW(wide_long_path(path).c_str());
    return RemoveDirectoryA(path.c_str());
}

static BOOL move_file(const std::string &from, const std::string &to, DWORD flags)
{
    if (is_long(from) || is_long(to))
        return MoveFileExW(wide_long_path(from).c_str(), wide_long_path(to).c_str(), flags);
    return MoveFileExA(from.c_str(), to.c_str(), flags);
}

/* The attributes of an open file, from FileBasicInformation (below):
 * GetFileInformationByHandle would ask Wine's mount manager for the
 * volume's serial number too, a round trip to another process, for each
 * member a copy opens. */
static bool attributes_of(HANDLE h, DWORD *out);

File::~File() { close(); }

File::File(File &&o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = nullptr; }

File &File::operator=(File &&o) noexcept
{
    if (this != &o) {
        close();
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = nullptr;
    }
    return *this;
}

bool File::is_open() const { return h_ != nullptr; }

void File::close()
{
    if (h_)
        CloseHandle(h_);
    h_ = nullptr;
}

Status File::open(const std::string &path, Mode mode, Share share, Follow follow)
{
    close();
    if (Status st = count_disk_op(path); !st)
        return st;
    DWORD access = GENERIC_READ, disp = OPEN_EXISTING;
    switch (mode) {
    case Mode::read: break;
    case Mode::read_write: access |= GENERIC_WRITE; break;
    case Mode::create_new: access |= GENERIC_WRITE; disp = CREATE_NEW; break;
    case Mode::create_always: access |= GENERIC_WRITE; disp = CREATE_ALWAYS; break;
    }
    DWORD sharing = share == Share::exclusive
                        ? 0
                        : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    /* FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction
     * itself instead of what it names; it is then refused below.
     * CREATE_ALWAYS would empty the link before we could look at it, so
     * such an open is OPEN_ALWAYS and the file emptied once it is known
     * to be a file. */
    const bool empty_after = follow == Follow::no_links && disp == CREATE_ALWAYS;
    if (empty_after)
        disp = OPEN_ALWAYS;
    FolderChange change(disp != OPEN_EXISTING ? path : std::string());
    HANDLE h = create_file(path, access, sharing, disp,
                           FILE_ATTRIBUTE_NORMAL |
                               (follow == Follow::no_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        /* A folder cannot be opened as a file: "access denied" would send
         * the user to look at permissions. */
        if (e == ERROR_ACCESS_DENIED) {
            DWORD a = get_attributes(path);
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
                return {Err::not_file, int(e), path};
        }
        return fail(path, e);
    }
    /* A device (CON, NUL, COM1 ...) or a pipe named like a table: no
     * file, and reads from it could wait for ever. */
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return {Err::not_file, 0, path};
    }
    if (follow == Follow::no_links) {
        DWORD attributes = 0;
        if (!attributes_of(h, &attributes)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            return fail(path, e);
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            CloseHandle(h);
            return {Err::link, 0, path};
        }
        if (empty_after && !SetEndOfFile(h)) { /* the pointer is at 0 */
            DWORD e = GetLastError();
            CloseHandle(h);
            return fail(path, e);
        }
    }
    if (disp != OPEN_EXISTING)
        change.added(path);
    h_ = h;
    path_ = path;
    progress_tick();
    return {};
}

/* The attributes a copy keeps; read-only is left out, since the new file
 * must still be renamed and written.  Set by name: an open for attributes
 * only meets no share mode, so our own exclusive handle does not stand in
 * the way. */
static Status set_kept_attributes(const std::string &path, DWORD a)
{
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD want = (a & kept) ? (a & kept) : FILE_ATTRIBUTE_NORMAL;
    BOOL ok = is_long(path) ? SetFileAttributesW(wide_long_path(path).c_str(), want)
                            : SetFileAttributesA(path.c_str(), want);
    if (!ok)
        return fail(path);
    return {};
}

/* GetFileAttributes looks at a reparse point itself, not at what it
 * names: a link is refused here, never read through. */
Status File::keep_attributes_of(const std::string &like)
{
    if (!h_)
        return {Err::invalid, 0, path_};
    DWORD a = get_attributes(like);
    if (a == INVALID_FILE_ATTRIBUTES)
        return fail(like);
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return {Err::link, 0, like};
    return set_kept_attributes(path_, a);
}

Status File::keep_mode_of(const File &like)
{
    if (!h_ || !like.h_)
        return {Err::invalid, 0, path_};
    DWORD want = 0, have = 0;
    if (!attributes_of(like.h_, &want))
        return fail(like.path_);
    /* Most files have the archive attribute alone, which a new file gets
     * anyway: set by name only what differs. */
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (attributes_of(h_, &have) && (have & kept) == (want & kept))
        return {};
    return set_kept_attributes(path_, want);
}

/* NtQueryInformationFile and NtQueryVolumeInformationFile (ntdll, which
 * every NT has) of one information class into out; false where the call
 * is missing or fails. */
struct IoStatus {
    void *status;
    ULONG_PTR information;
};
using NtQuery = LONG(WINAPI *)(HANDLE, IoStatus *, void *, ULONG, int);

static NtQuery ntdll_query(const char *name)
{
    return reinterpret_cast<NtQuery>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

static bool query_file(HANDLE h, void *out, ULONG size, int info_class)
{
    static const NtQuery query = ntdll_query("NtQueryInformationFile");
    IoStatus io = {};
    return query && query(h, &io, out, size, info_class) >= 0;
}

static bool query_volume(HANDLE h, void *out, ULONG size, int info_class)
{
    static const NtQuery query = ntdll_query("NtQueryVolumeInformationFile");
    IoStatus io = {};
    return query && query(h, &io, out, size, info_class) >= 0;
}

struct BasicInfo {
    LARGE_INTEGER created, accessed, written, changed;
    ULONG attributes;
};
const int file_basic_information = 4;

static bool attributes_of(HANDLE h, DWORD *out)
{
    BasicInfo info = {};
    if (!query_file(h, &info, sizeof info, file_basic_information))
        return false;
    *out = info.attributes;
    return true;
}

/* FileBasicInformation through ntdll (every NT has it; the documented
 * GetFileInformationByHandleEx came with Vista, and this build runs on
 * XP): the change time is not in BY_HANDLE_FILE_INFORMATION. */
Status File::times(Times *out) const
{
    *out = {};
    if (!h_)
        return {Err::invalid, 0, path_};
    BasicInfo info = {};
    if (query_file(h_, &info, sizeof info, file_basic_information)) {
        out->modified = int64_t(info.written.QuadPart) * 100;
        out->changed = int64_t(info.changed.QuadPart) * 100;
        return {};
    }
    FILETIME created, accessed, written;
    if (!GetFileTime(h_, &created, &accessed, &written))
        return fail(path_);
    out->modified = ((int64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime) * 100;
    out->changed = out->modified;
    return {};
}

/* Reads and writes at an offset move the file pointer first, rather than
 * give the offset in an OVERLAPPED: Wine posts a completion to the server
 * after every ReadFile and WriteFile that has an OVERLAPPED (the handle
 * might be bound to a completion port), a round trip for each call, while
 * the pointer it keeps in the process.  So a File's reads and writes are
 * for one thread at a time (a flush on another thread is fine). */
static bool seek_to(HANDLE h, uint64_t at)
{
    LARGE_INTEGER li;
    li.QuadPart = LONGLONG(at);
    return SetFilePointerEx(h, li, nullptr, FILE_BEGIN) != 0;
}

/* One ReadFile/WriteFile moves at most this much; DWORD counts. */
static const size_t io_chunk = size_t(1) << 30;

Status File::read_some(uint64_t off, void *buf, size_t n, size_t *got)
{
    *got = 0;
    if (!h_)
        return {Err::invalid, 0, path_};
    if (Status st = count_disk_op(path_); !st)
        return st;
    char *p = static_cast<char *>(buf);
    while (*got < n) {
        size_t chunk = n - *got < io_chunk ? n - *got : io_chunk;
        DWORD r = 0;
        if (!seek_to(h_, off + *got) || !ReadFile(h_, p + *got, DWORD(chunk), &r, nullptr)) {
            DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF)
                break;
            return fail(path_, e);
        }
        if (r == 0)
            break;
        *got += r;
    }
    progress_moved(*got, false);
    return {};
}

Status File::write_at(uint64_t off, const void *buf, size_t n)
{
    if (!h_)
        return {Err::invalid, 0, path_};
    std::vector<uint8_t> altered;
    bool skip = false;
    if (Status st = count_write_op(path_, &buf, n, &altered, &skip); !st || skip)
        return st;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done < io_chunk ? n - done : io_chunk;
        DWORD w = 0;
        if (!seek_to(h_, off + done) || !WriteFile(h_, p + done, DWORD(chunk), &w, nullptr))
            return fail(path_);
        if (w == 0)
            return {Err::disk_full, int(ERROR_DISK_FULL), path_};
        done += w;
    }
    progress_moved(n, true);
    return {};
}

Status File::size(uint64_t *out)
{
    *out = 0;
    if (!h_)
        return {Err::invalid, 0, path_};
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li))
        return fail(path_);
    *out = uint64_t(li.QuadPart);
    return {};
}

Status File::truncate(uint64_t len)
{
    if (!h_)
        return {Err::invalid, 0, path_};
    if (Status st = count_disk_op(path_); !st)
        return st;
    LARGE_INTEGER li;
    li.QuadPart = LONGLONG(len);
    if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN) || !SetEndOfFile(h_))
        return fail(path_);
    return {};
}

Status File::flush()
{
    /* Here the disk may keep the caller waiting for seconds. */
    return flush_with_progress([this]() -> Status {
        if (!h_)
            return {Err::invalid, 0, path_};
        if (Status st = count_disk_op(path_); !st)
            return st;
        if (!FlushFileBuffers(h_))
            return fail(path_);
        return {};
    });
}

Status flush_together(const std::vector<File *> &files)
{
    if (Status st = count_flushes(files); !st)
        return st;
    /* No call flushes a volume for a process without administrator
     * rights (FlushFileBuffers on a volume handle asks for them), so each
     * file goes on its own.  One after another: on several threads at once
     * the copy of 1,000 one-file tables under Wine took a third longer
     * (median of three rounds), not less. */
    return flush_with_progress([&files]() -> Status {
        for (File *f : files)
            if (!FlushFileBuffers(f->h_))
                return fail(f->path());
        return {};
    });
}

/* Handles have no small limit on Windows, and the flushes of a group of
 * copies gain nothing from its size (every file is flushed on its own,
 * above, and a folder needs no flush), but each commit of a group lists
 * the source folder whole once.  Under Wine, where each open file is kept
 * by the server as well, a copy of 1,000 small tables that held them all
 * took half as long again as one that held 64, and one that held 256 about
 * a seventh less time than 64. */
size_t open_file_budget() { return 256; }

Status copy_data(File &src, uint64_t src_off, File &dst, uint64_t dst_off, uint64_t n,
                 uint64_t *copied, const CopySeen *seen)
{
    return copy_data_buffered(src, src_off, dst, dst_off, n, copied, seen);
}

/* No access asked for: such an open disturbs nobody and no share mode
 * refuses it.  BACKUP_SEMANTICS lets it open a folder too. */
static HANDLE open_for_identity(const std::string &path)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (is_long(path))
        return CreateFileW(wide_long_path(path).c_str(), 0, share, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    return CreateFileA(path.c_str(), 0, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

/* The file's number on its volume (FileInternalInformation).  Under Wine
 * GetFileInformationByHandle, and FileIdInfo too, also ask the mount
 * manager (another process) for the volume's serial number, a round trip
 * that made these looks a good part of a copy's time; this class it
 * answers from the file's own status.  From ntdll, which every NT has. */
static bool file_index(HANDLE h, uint64_t *out)
{
    const int file_internal_information = 6;
    LONGLONG index = 0;
    if (query_file(h, &index, sizeof index, file_internal_information)) {
        *out = uint64_t(index);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi))
        return false;
    *out = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    return true;
}

/* The file's number alone: both handles were opened by one path, so they
 * are on one volume unless a mount point in the path changed between the
 * two opens. */
Status File::look(Look *out) const
{
    *out = {};
    if (Status st = const_cast<File *>(this)->size(&out->size); !st)
        return st;
    return times(&out->times);
}

bool File::opened_look(Look *) const { return false; } /* the open looks at no times */

bool File::look_at(const std::string &path, Look *out) const
{
    *out = {};
    /* The name's file as is_at finds it; once it is this one, the look
     * through our handle is the named file's. */
    return is_at(path) && look(out);
}

bool File::is_at(const std::string &path) const
{
    uint64_t mine = 0, named = 0;
    if (!h_ || !file_index(h_, &mine))
        return false;
    HANDLE h = open_for_identity(path);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool same = file_index(h, &named) && mine == named;
    CloseHandle(h);
    return same;
}

/* Two paths: the volume matters (the roots of two NTFS volumes have the
 * same number). */
bool same_file(const std::string &a, const std::string &b)
{
    HANDLE ha = open_for_identity(a);
    if (ha == INVALID_HANDLE_VALUE)
        return false;
    HANDLE hb = open_for_identity(b);
    bool same = false;
    if (hb != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION ia, ib;
        same = GetFileInformationByHandle(ha, &ia) && GetFileInformationByHandle(hb, &ib) &&
               ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
               ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
        CloseHandle(hb);
    }
    CloseHandle(ha);
    return same;
}

/* Each entry that FindFirstFile gives for pattern (but "." and ".."):
 * each(name, attributes, size).  A pattern that matches nothing is no
 * error (an empty folder: a drive root has no "." entry). */
template <typename Each>
static Status find_each(const std::string &dir, const std::string &pattern, Each each)
{
    bool wide = is_long(pattern);
    WIN32_FIND_DATAA fa;
    WIN32_FIND_DATAW fw;
    HANDLE h = wide ? FindFirstFileW(wide_long_path(pattern).c_str(), &fw)
                    : FindFirstFileA(pattern.c_str(), &fa);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES)
            return {};
        return fail(dir, e);
    }
    /* Closed on every way out, out of memory in the middle included. */
    struct FindCloser {
        HANDLE h;
        ~FindCloser() { FindClose(h); }
    } closer{h};
    do {
        std::string name = wide ? narrow(fw.cFileName) : std::string(fa.cFileName);
        DWORD attr = wide ? fw.dwFileAttributes : fa.dwFileAttributes;
        uint64_t size = wide ? (uint64_t(fw.nFileSizeHigh) << 32) | fw.nFileSizeLow
                             : (uint64_t(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
        if (name != "." && name != ".." && !name.empty())
            each(std::move(name), attr, size);
    } while (wide ? FindNextFileW(h, &fw) : FindNextFileA(h, &fa));
    DWORD e = GetLastError();
    if (e != ERROR_NO_MORE_FILES)
        return fail(dir, e);
    return {};
}

Status list_dir(const std::string &dir, std::vector<DirEntry> *out)
{
    out->clear();
    if (Status st = count_disk_op(dir); !st)
        return st;
    return find_each(dir, join(dir.empty() ? "." : dir, "*"),
                     [&](std::string name, DWORD attr, uint64_t size) {
                         DirEntry de;
                         de.name = std::move(name);
                         de.is_dir = (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
                         de.size = de.is_dir ? 0 : size;
                         out->push_back(std::move(de));
                     });
}

Status list_file_names(const std::string &dir, std::vector<std::string> *out)
{
    out->clear();
    std::vector<DirEntry> entries;
    Status st = list_dir(dir, &entries); /* FindFirstFile gives it all at once */
    for (const DirEntry &e : entries)
        if (!e.is_dir)
            out->push_back(e.name);
    return st;
}

Status list_names(const std::string &dir, std::vector<std::string> *out)
{
    out->clear();
    if (Status st = count_disk_op(dir); !st)
        return st;
    return find_each(dir, join(dir.empty() ? "." : dir, "*"),
                     [&](std::string name, DWORD, uint64_t) { out->push_back(std::move(name)); });
}

void File::start_flush() {}

/* Windows drops a file's cached pages itself when the file goes; there is
 * no call to do it before. */
void File::drop_cached() {}

bool is_dir(const std::string &path)
{
    DWORD a = get_attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string &path)
{
    return get_attributes(path) != INVALID_FILE_ATTRIBUTES;
}

Kind kind_of(const std::string &path)
{
    DWORD a = get_attributes(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return Kind::missing;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return Kind::link;
    if (a & FILE_ATTRIBUTE_DIRECTORY)
        return Kind::dir;
    if (a & FILE_ATTRIBUTE_DEVICE)
        return Kind::other;
    return Kind::file;
}

std::string link_target(const std::string &) { return ""; }

Status LockFile::take(const std::string &path)
{
    release();
    if (Status st = count_disk_op(path); !st)
        return st;
    const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE;
    FolderChange change(path);
    HANDLE h = is_long(path) ? CreateFileW(wide_long_path(path).c_str(), access, 0, nullptr,
                                           OPEN_ALWAYS, flags, nullptr)
                             : CreateFileA(path.c_str(), access, 0, nullptr, OPEN_ALWAYS, flags,
                                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        /* ACCESS_DENIED: the holder has just closed it and its removal is
         * pending; held, for this look. */
        if (e == ERROR_ACCESS_DENIED && kind_of(path) == Kind::file)
            return {Err::busy, int(e), path};
        return fail(path, e);
    }
    change.added(path);
    h_ = h;
    path_ = path;
    return {};
}

void LockFile::release()
{
    if (h_) {
        FolderChange change(path_);
        CloseHandle(h_); /* and the system removes the file */
        change.removed(path_);
    }
    h_ = nullptr;
}

bool LockFile::held() const { return h_ != nullptr; }

bool LockFile::held_by_another(const std::string &path)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = is_long(path) ? CreateFileW(wide_long_path(path).c_str(), GENERIC_READ, share,
                                           nullptr, OPEN_EXISTING, 0, nullptr)
                             : CreateFileA(path.c_str(), GENERIC_READ, share, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    DWORD e = GetLastError();
    return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED;
}

/* ---- the kept names of folders (os/kept_names.cpp) ---------------------
 *
 * Under Wine a lookup of a name that is not there, a pattern's included,
 * reads the whole folder (its case-insensitive search), so that a look
 * at one family per table made a copy of thousands of small tables cost
 * the square of their count.  Where the folder's times can be trusted to
 * move with each change of its names, its names are kept as on POSIX:
 * NTFS on a fixed drive (which is what Wine calls the folders of the
 * system under it) updates a folder's last-write time with every entry
 * made, renamed or removed.  FAT and exFAT do not touch a folder's times
 * when its entries change, and a file server's may come from a cache, so
 * there, and wherever the volume cannot be told, the file system filters
 * the pattern itself as before.  Looked at once per folder.
 */
static bool names_kept_in(const std::string &dir)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, bool> known;
    const std::string key = kept_names::folder_key(dir);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = known.find(key); it != known.end())
            return it->second;
    }
    /* Asked of the folder's own handle: GetVolumeInformation would read
     * the volume's label and serial too, which Wine cannot for the drive
     * of the whole system under it, and says so on the console. */
    bool kept = false;
    HANDLE h = create_file(key, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
    if (h != INVALID_HANDLE_VALUE) {
        struct {
            ULONG type, characteristics;
        } device = {};
        struct {
            ULONG attributes;
            LONG longest_name;
            ULONG name_bytes;
            WCHAR name[32];
        } fs = {};
        const int fs_device_information = 4, fs_attribute_information = 5;
        /* a disk (Wine: a disk's file system), neither removable nor remote */
        const ULONG device_disk = 7, device_disk_file_system = 8, removable = 0x1, remote = 0x10;
        kept = query_volume(h, &device, sizeof device, fs_device_information) &&
               (device.type == device_disk || device.type == device_disk_file_system) &&
               !(device.characteristics & (removable | remote)) &&
               query_volume(h, &fs, sizeof fs, fs_attribute_information) &&
               std::wstring(fs.name, fs.name_bytes / sizeof(WCHAR)) == L"NTFS";
        CloseHandle(h);
    } else {
        return false; /* not there (yet): asked again next time */
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (known.size() >= 64)
        known.clear();
    known[key] = kept;
    return kept;
}

/* The folder's creation and last-write times: a look by name
 * (NtQueryFullAttributesFile), which reads the folder's own record, where
 * NTFS moves the time at each change of its entries; FindFirstFile in the
 * parent would give the copy in the parent's index, which NTFS brings up
 * to date only now and then.  Wine answers it without a round trip to
 * its server. */
bool kept_names::stamp_of(const std::string &key, Stamp *out)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    const BOOL ok = is_long(key) ? GetFileAttributesExW(wide_long_path(key).c_str(),
                                                         GetFileExInfoStandard, &a)
                                 : GetFileAttributesExA(key.c_str(), GetFileExInfoStandard, &a);
    if (!ok || !(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    auto ticks = [](const FILETIME &t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    const uint64_t since_1601_to_1970 = 116444736000000000; /* in 100 ns */
    out->volume = 0;
    out->id = ticks(a.ftCreationTime);
    out->modified = (int64_t(ticks(a.ftLastWriteTime)) - int64_t(since_1601_to_1970)) * 100;
    out->changed = 0;
    return true;
}

/* The pattern "base.*" is filtered by the file system, on a file server by
 * the server; the 8.3 names it also matches on are weeded out after. */
Status list_family_names(const std::string &dir, std::string_view base,
                         std::vector<std::string> *out)
{
    out->clear();
    if (names_kept_in(dir))
        return kept_names::take(dir, [&](const FolderNames &n) { n.family(base, out); });
    if (Status st = count_disk_op(dir); !st)
        return st;
    return find_each(dir, join(dir.empty() ? "." : dir, std::string(base) + ".*"),
                     [&](std::string name, DWORD, uint64_t) {
                         if (name.size() > base.size() && name[base.size()] == '.' &&
                             same_name(std::string_view(name).substr(0, base.size()), base))
                             out->push_back(std::move(name));
                     });
}

Status list_names_with_extension(const std::string &dir, std::string_view ext,
                                 std::vector<std::string> *out)
{
    out->clear();
    if (names_kept_in(dir))
        return kept_names::take(dir, [&](const FolderNames &n) { n.with_extension(ext, out); });
    if (Status st = count_disk_op(dir); !st)
        return st;
    /* The pattern also takes short (8.3) names and other spellings of the
     * extension: only the exact one counts. */
    return find_each(dir, join(dir.empty() ? "." : dir, "*." + std::string(ext)),
                     [&](std::string name, DWORD, uint64_t) {
                         if (name.size() > ext.size() + 1 &&
                             name.compare(name.size() - ext.size(), ext.size(), ext) == 0 &&
                             name[name.size() - ext.size() - 1] == '.')
                             out->push_back(std::move(name));
                     });
}

/* ---- a folder held open (Dir) ----------------------------------------
 *
 * Win32 (as far back as XP) has no open relative to a folder handle but
 * ntdll's, so the names under a Dir are taken by path; what keeps that
 * path to the folder that was opened is the handle itself: it does not
 * share deletion, and NTFS renames or removes neither a folder held so nor
 * any folder above a held one (the "folder is in use" of Explorer), so the
 * path cannot come to name another folder, or a junction, while the Dir
 * lives.  Each open that must not follow a link opens the reparse point
 * itself (FILE_FLAG_OPEN_REPARSE_POINT) and refuses it by its attributes.
 */

Dir::~Dir() { close(); }

Dir::Dir(Dir &&o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = nullptr; }

Dir &Dir::operator=(Dir &&o) noexcept
{
    if (this != &o) {
        close();
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = nullptr;
    }
    return *this;
}

bool Dir::is_open() const { return h_ != nullptr; }

void Dir::close()
{
    if (h_)
        CloseHandle(h_);
    h_ = nullptr;
}

static bool is_plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string::npos;
}

/* Opens path without following a reparse point at its last element (with
 * no_links) and gives its attributes; FILE_FLAG_BACKUP_SEMANTICS so that
 * a folder opens too. */
static Status open_by_path(const std::string &path, DWORD access, DWORD share, bool no_links,
                           HANDLE *h, DWORD *attributes)
{
    *h = create_file(path, access, share, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (no_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
    if (*h == INVALID_HANDLE_VALUE) {
        *h = nullptr;
        return fail(path);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(*h, &info)) {
        DWORD e = GetLastError();
        CloseHandle(*h);
        *h = nullptr;
        return fail(path, e);
    }
    *attributes = info.dwFileAttributes;
    return {};
}

/* Read and write shared, deletion not: see above. */
static Status open_held_dir(const std::string &path, bool no_links, HANDLE *out)
{
    HANDLE h;
    DWORD a = 0;
    if (Status st = open_by_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, no_links, &h, &a);
        !st)
        return st;
    Status st;
    if (no_links && (a & FILE_ATTRIBUTE_REPARSE_POINT))
        st = {Err::link, 0, path};
    else if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        st = {Err::not_dir, 0, path};
    if (!st) {
        CloseHandle(h);
        return st;
    }
    *out = h;
    return {};
}

Status Dir::open(const std::string &path, Follow follow)
{
    close();
    if (Status st = count_disk_op(path); !st)
        return st;
    HANDLE h;
    if (Status st = open_held_dir(path.empty() ? "." : path, follow == Follow::no_links, &h); !st)
        return st;
    h_ = h;
    path_ = path;
    return {};
}

Status Dir::open_sub(const Dir &parent, const std::string &name)
{
    close();
    const std::string path = join(parent.path_.empty() ? "." : parent.path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (!parent.h_ || !is_plain_name(name))
        return {Err::invalid, 0, path};
    HANDLE h;
    if (Status st = open_held_dir(path, true, &h); !st)
        return st;
    h_ = h;
    path_ = path;
    return {};
}

Status Dir::id(Id *out) const
{
    *out = Id{};
    if (!h_)
        return {Err::invalid, 0, path_};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info))
        return fail(path_);
    out->volume = info.dwVolumeSerialNumber;
    out->index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

Status Dir::list(std::vector<Entry> *out) const
{
    out->clear();
    if (Status st = count_disk_op(path_); !st)
        return st;
    if (!h_)
        return {Err::invalid, 0, path_};
    const std::string dir = path_.empty() ? "." : path_;
    return find_each(dir, join(dir, "*"), [&](std::string name, DWORD attr, uint64_t) {
        Entry e;
        e.name = std::move(name);
        /* A junction or a symbolic link to a folder has the folder
         * attribute as well: the reparse point decides. */
        e.kind = (attr & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::link
                 : (attr & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::dir
                 : (attr & FILE_ATTRIBUTE_DEVICE)      ? Kind::other
                                                       : Kind::file;
        out->push_back(std::move(e));
    });
}

Status Dir::open_file(const std::string &name, File *out) const
{
    out->close();
    const std::string path = join(path_.empty() ? "." : path_, name);
    if (!h_ || !is_plain_name(name))
        return {Err::invalid, 0, path};
    /* File::open counts the operation; it opens the reparse point itself
     * and refuses it, and refuses a folder or a device. */
    return out->open(path, Mode::read, Share::share_all, Follow::no_links);
}

/* The delete disposition through an open handle: the file (or empty
 * folder) goes when the handle is closed, and it is the one that the
 * handle shows, whatever the name meanwhile is.  SetFileInformationByHandle
 * is Vista's; the call under it, in ntdll, is on every NT, so it is looked
 * up at run time and used everywhere. */
static Status delete_by_handle(HANDLE h, const std::string &path)
{
    using SetInformation = LONG(WINAPI *)(HANDLE, IoStatus *, void *, ULONG, int);
    using ToDosError = ULONG(WINAPI *)(LONG);
    static const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    static const SetInformation set_information = reinterpret_cast<SetInformation>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtSetInformationFile")));
    static const ToDosError to_dos_error = reinterpret_cast<ToDosError>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    const int file_disposition_information = 13;
    if (!set_information || !to_dos_error)
        return {Err::io, int(ERROR_PROC_NOT_FOUND), path};
    IoStatus io = {};
    BOOLEAN disposition = TRUE;
    LONG status = set_information(h, &io, &disposition, sizeof disposition,
                                  file_disposition_information);
    if (status < 0)
        return fail(path, to_dos_error(status));
    return {};
}

/* Opens `name` under the held folder for deletion, without following a
 * reparse point, checks that it is what is to go (a plain file, or a real
 * folder) and marks it deleted. */
static Status remove_checked(const std::string &path, bool folder)
{
    HANDLE h;
    DWORD a = 0;
    Status st = open_by_path(path, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, &h, &a);
    if (!st)
        return st.err == Err::not_found ? Status{} : st;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        st = {Err::link, 0, path};
    else if (folder != ((a & FILE_ATTRIBUTE_DIRECTORY) != 0))
        st = {folder ? Err::not_dir : Err::not_file, 0, path};
    else
        st = delete_by_handle(h, path);
    FolderChange change(path);
    CloseHandle(h); /* the name goes with the handle that marked it */
    if (st)
        change.removed(path);
    return st;
}

Status Dir::remove_file(const std::string &name) const
{
    const std::string path = join(path_.empty() ? "." : path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (!h_ || !is_plain_name(name))
        return {Err::invalid, 0, path};
    return remove_checked(path, false);
}

Status Dir::remove_dir(const std::string &name) const
{
    const std::string path = join(path_.empty() ? "." : path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (!h_ || !is_plain_name(name))
        return {Err::invalid, 0, path};
    /* A folder that a Dir of ours still holds refuses the open for
     * deletion (no FILE_SHARE_DELETE): close it first. */
    return remove_checked(path, true);
}

/* ---- the folder's lock file (FamilyLock; the protocol: file.h) --------
 *
 * Why not FILE_FLAG_DELETE_ON_CLOSE, which would remove the file even
 * after a holder is killed: NT marks a file delete-pending when the
 * handle that carries the flag is closed, not the last one, and a
 * delete-pending file opens for nobody until every handle is gone.  So
 * the first of two programs at work in one folder to let go would shut
 * every later taker out until the other one is done (a backup of
 * thousands of tables, say).  The remover's handle gets the delete
 * disposition instead, while it holds the gate exclusive: nobody holds a
 * family then, and only a taker between its open and its look at the
 * name keeps the file (delete-pending) a moment longer.  A killed
 * holder's locks go with its handles, its empty file stays (as on POSIX).
 * Locks on Windows belong to a handle: two handles of one process
 * exclude each other as two programs do.
 */
namespace lock_sys {

namespace {

BOOL lock_range(HANDLE h, DWORD flags, uint64_t off)
{
    OVERLAPPED ov = {};
    ov.Offset = DWORD(off);
    ov.OffsetHigh = DWORD(off >> 32);
    return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
}

void unlock_range(HANDLE h, uint64_t off)
{
    OVERLAPPED ov = {};
    ov.Offset = DWORD(off);
    ov.OffsetHigh = DWORD(off >> 32);
    UnlockFileEx(h, 0, 1, 0, &ov);
}

const DWORD lock_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* The lock file itself, never a reparse point; null with *st set if not. */
HANDLE open_lock_file(const std::string &path, DWORD disp, Status *st)
{
    HANDLE h = create_file(path, GENERIC_READ | GENERIC_WRITE | DELETE, lock_share, disp,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) {
        *st = fail(path);
        return nullptr;
    }
    DWORD a = 0;
    if (GetFileType(h) != FILE_TYPE_DISK || !attributes_of(h, &a) ||
        (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        *st = {(a & FILE_ATTRIBUTE_REPARSE_POINT) ? Err::link : Err::not_file, 0, path};
        return nullptr;
    }
    return h;
}

} // namespace

bool supported() { return true; }

Status open(const std::string &path, Handle *out)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    const DWORD start = GetTickCount(); /* GetTickCount64 is Vista's; a difference wraps right */
    for (;;) {
        Status st;
        FolderChange change(path);
        HANDLE h = open_lock_file(path, OPEN_ALWAYS, &st);
        if (h)
            change.added(path);
        bool again = false;
        if (!h) {
            /* ACCESS_DENIED where the name is taken: a file whose removal
             * is pending (its remover's, or a taker's that met the
             * removal and is about to let go).  Where the name is free it
             * is the folder's permissions, and final. */
            if (st.sys != int(ERROR_ACCESS_DENIED))
                return st;
            const bool name_free = get_attributes(path) == INVALID_FILE_ATTRIBUTES &&
                                   GetLastError() != ERROR_ACCESS_DENIED;
            if (name_free)
                return st;
            again = true;
        } else if (!lock_range(h, 0, 0)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            if (e != ERROR_LOCK_VIOLATION)
                return fail(path, e);
            again = true; /* a remover holds the gate */
        } else {
            /* The name still gives our file: a remover that had the gate
             * before us has marked it, and the name then opens for nobody
             * or is already a new file's. */
            uint64_t mine = 0, named = 0;
            HANDLE n = open_for_identity(path);
            bool same = n != INVALID_HANDLE_VALUE && file_index(h, &mine) &&
                        file_index(n, &named) && mine == named;
            if (n != INVALID_HANDLE_VALUE)
                CloseHandle(n);
            if (same) {
                *out = Handle(h);
                return {};
            }
            unlock_range(h, 0);
            CloseHandle(h);
            again = true;
        }
        if (again && GetTickCount() - start > 5000)
            return {Err::busy, 0, path};
        Sleep(1);
    }
}

Status lock(Handle h, uint64_t off, const std::string &path)
{
    if (lock_range(HANDLE(h), LOCKFILE_EXCLUSIVE_LOCK, off))
        return {};
    return fail(path); /* ERROR_LOCK_VIOLATION: busy */
}

void unlock(Handle h, uint64_t off) { unlock_range(HANDLE(h), off); }

/* Locks are let go one by one before the close: the system frees those
 * of a closed handle when it gets round to it, not at once. */
void close_last(Handle h, const std::string &path)
{
    HANDLE f = HANDLE(h);
    unlock_range(f, 0);
    /* No conversion of a shared lock on Windows: ours goes first, and a
     * taker that comes between keeps the file. */
    FolderChange change(path);
    bool marked = false;
    if (lock_range(f, LOCKFILE_EXCLUSIVE_LOCK, 0)) {
        marked = delete_by_handle(f, path).ok();
        unlock_range(f, 0);
    }
    CloseHandle(f);
    if (marked)
        change.removed(path);
}

/* No look at a lock without taking it: a shared lock of the byte, let go
 * at once, fails while a holder has it exclusive. */
bool held_elsewhere(Handle h, const std::string &path, uint64_t off)
{
    HANDLE f = HANDLE(h);
    if (h == -1) {
        f = create_file(path, GENERIC_READ, lock_share, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (f == INVALID_HANDLE_VALUE)
            return false;
    }
    bool held = !lock_range(f, 0, off);
    if (!held)
        unlock_range(f, off);
    if (h == -1)
        CloseHandle(f);
    return held;
}

bool remove_unused(const std::string &path)
{
    if (!count_disk_op(path))
        return false;
    Status st;
    HANDLE h = open_lock_file(path, OPEN_EXISTING, &st);
    if (!h)
        return false;
    FolderChange change(path);
    bool removed = lock_range(h, LOCKFILE_EXCLUSIVE_LOCK, 0) && delete_by_handle(h, path).ok();
    unlock_range(h, 0);
    CloseHandle(h);
    if (removed)
        change.removed(path);
    return removed;
}

} // namespace lock_sys

Status make_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (!create_directory(path))
        return fail(path);
    change.added(path);
    return {};
}

Status remove_file(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (!delete_file(path)) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND)
            return fail(path, e);
    }
    change.removed(path);
    return {};
}

Status remove_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (!remove_directory(path)) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return fail(path, e);
    }
    change.removed(path);
    return {};
}

Status rename_replace(const std::string &from, const std::string &to)
{
    if (Status st = count_disk_op(to); !st)
        return st;
    /* Windows cannot replace a file that is open anywhere without
     * FILE_SHARE_DELETE, not even by this process: the move fails with
     * ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION.  Close our own
     * handles to the target first; a stranger's open gives Err::busy or
     * Err::access.  WRITE_THROUGH: the call returns after the move is on
     * the disk. */
    const bool one_folder =
        kept_names::folder_key(dir_part(from)) == kept_names::folder_key(dir_part(to));
    FolderChange to_dir(to), from_dir(one_folder ? std::string() : from);
    if (!move_file(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(to);
    (one_folder ? to_dir : from_dir).removed(from);
    to_dir.removed(to);
    to_dir.added(to);
    return {};
}

Status hard_link(const std::string &existing, const std::string &link)
{
    if (Status st = count_disk_op(link); !st)
        return st;
    /* CreateHardLink opens `existing` for its attributes only, which no
     * share mode denies: it works while we hold the file exclusively.
     * FAT and many network shares have no hard links (ERROR_NOT_SUPPORTED,
     * ERROR_INVALID_FUNCTION), nor do two volumes (ERROR_NOT_SAME_DEVICE). */
    FolderChange change(link);
    const BOOL ok = is_long(existing) || is_long(link)
                        ? CreateHardLinkW(wide_long_path(link).c_str(),
                                          wide_long_path(existing).c_str(), nullptr)
                        : CreateHardLinkA(link.c_str(), existing.c_str(), nullptr);
    if (!ok) {
        const DWORD e = GetLastError();
        if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SAME_DEVICE ||
            e == ERROR_TOO_MANY_LINKS)
            return {Err::invalid, int(e), link};
        return fail(link, e);
    }
    change.added(link);
    return {};
}

/* DELETE access, every sharing granted: refused exactly when somebody
 * holds the file without FILE_SHARE_DELETE, as a rename over it would be. */
Status check_replaceable(const std::string &path)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = is_long(path) ? CreateFileW(wide_long_path(path).c_str(), DELETE, share, nullptr,
                                           OPEN_EXISTING, 0, nullptr)
                             : CreateFileA(path.c_str(), DELETE, share, nullptr, OPEN_EXISTING, 0,
                                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND)
            return {};
        return fail(path, e);
    }
    CloseHandle(h);
    return {};
}

Status flush_dir(const std::string &)
{
    /* MOVEFILE_WRITE_THROUGH already made the rename durable. */
    return {};
}

/* The power-cut model (fault.h) is not kept here: NTFS makes each rename
 * durable as it returns (above), so what the model checks of the order of
 * a job's flushes is checked on POSIX, whose promises are the weaker. */
Status file_key(const File &f, FileKey *) { return {Err::invalid, 0, f.path()}; }
Status file_key_at(const std::string &path, FileKey *) { return {Err::invalid, 0, path}; }
Status read_whole(const File &f, std::vector<uint8_t> *) { return {Err::invalid, 0, f.path()}; }

Status free_space(const std::string &dir, uint64_t *bytes)
{
    *bytes = 0;
    if (faked_free_space(dir, bytes))
        return {};
    std::string d = dir.empty() ? "." : dir;
    if (!is_separator(d.back()))
        d += '\\'; /* the \\?\ form names a folder with its trailing backslash */
    ULARGE_INTEGER avail;
    BOOL ok = is_long(d) ? GetDiskFreeSpaceExW(wide_long_path(d).c_str(), &avail, nullptr, nullptr)
                         : GetDiskFreeSpaceExA(d.c_str(), &avail, nullptr, nullptr);
    if (!ok)
        return fail(dir);
    *bytes = avail.QuadPart;
    return {};
}

std::string executable_dir()
{
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, &buf[0], DWORD(buf.size()));
        if (n == 0)
            return ".\\";
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return dir_part(buf);
}

/* The file system compares names by upper-casing them, in the ANSI code
 * page for 8-bit names; LCMapStringA with the system locale does the same
 * for the letters of that code page (kernel32, no user32 needed). */
std::string fold_name(std::string_view name)
{
    std::string r(name);
    if (r.empty())
        return r;
    int n = LCMapStringA(LOCALE_SYSTEM_DEFAULT, LCMAP_UPPERCASE, name.data(), int(name.size()),
                         r.data(), int(r.size()));
    if (n != int(r.size())) {   /* cannot happen for single-byte pages; ASCII then */
        r = upper_ascii(name);
    }
    return r;
}

std::string get_env(const char *name)
{
    DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0)
        return "";
    std::string s(n, '\0');
    DWORD m = GetEnvironmentVariableA(name, &s[0], n);
    s.resize(m < n ? m : 0);
    return s;
}

/* The engine's names are in the ANSI code page; the text files are UTF-8.
 * Both ways go through UTF-16.  A character that the code page lacks
 * cannot be in a name of ours, so the way back refuses it rather than
 * take the code page's nearest letter (WC_NO_BEST_FIT_CHARS). */
std::string native_to_utf8(std::string_view text)
{
    /* An ANSI code page that is UTF-8 already (a setting of Windows 10)
     * takes no conversion, nor the flags below. */
    if (text.empty() || GetACP() == CP_UTF8)
        return std::string(text);
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0)
        return std::string();
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &w[0], n);
    int m = WideCharToMultiByte(CP_UTF8, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
    if (m <= 0)
        return std::string();
    std::string out(size_t(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), n, &out[0], m, nullptr, nullptr);
    return out;
}

bool native_from_utf8(std::string_view utf8, std::string *out)
{
    out->clear();
    if (utf8.empty())
        return true;
    if (GetACP() == CP_UTF8) {
        out->assign(utf8);
        return true;
    }
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()),
                                nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &w[0], n);
    BOOL lossy = FALSE;
    int m = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), n, nullptr, 0, nullptr,
                                &lossy);
    if (m <= 0 || lossy)
        return false;
    out->resize(size_t(m));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), n, &(*out)[0], m, nullptr,
                        &lossy);
    return !lossy;
}

char preferred_separator() { return '\\'; }
bool is_separator(char c) { return c == '\\' || c == '/'; }

} // namespace os
