/*
 * os/file_posix.cpp - the file layer on Linux and other POSIX systems.
 *
 * Sharing: POSIX opens never exclude each other, so the sharing modes are
 * advisory flock() locks, which only the project's own programs honour:
 *  - Share::exclusive takes LOCK_EX, and fails with Err::busy when anyone
 *    of ours has the file open;
 *  - Share::share_all takes LOCK_SH, so that an exclusive holder (a pack)
 *    keeps our readers out as a Windows share mode 0 would.
 * Another program that opens the file without flock() is not excluded.
 */
#include "os/fault.h"
#include "os/file.h"
#include "os/progress.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace os {

static Err err_from_errno(int e)
{
    switch (e) {
    case 0: return Err::ok;
    case ENOENT: return Err::not_found;
    case EEXIST: return Err::exists;
    case EACCES: case EPERM: case EROFS: return Err::access;
    case EWOULDBLOCK: case ETXTBSY: case EBUSY: return Err::busy;
    case ENOSPC: case EDQUOT: case EFBIG: return Err::disk_full;
    case ENAMETOOLONG: return Err::path_too_long;
    case ENOTDIR: return Err::not_dir;
    case EINVAL: case EISDIR: return Err::invalid;
    default: return Err::io;
    }
}

static Status fail(const std::string &path, int e = errno)
{
    return {err_from_errno(e), e, path};
}

File::~File() { close(); }

File::File(File &&o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File &File::operator=(File &&o) noexcept
{
    if (this != &o) {
        close();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

bool File::is_open() const { return fd_ >= 0; }

void File::close()
{
    if (fd_ >= 0)
        ::close(fd_); /* also drops the flock */
    fd_ = -1;
}

Status File::open(const std::string &path, Mode mode, Share share)
{
    close();
    if (Status st = count_disk_op(path); !st)
        return st;
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::read: flags |= O_RDONLY; break;
    case Mode::read_write: flags |= O_RDWR; break;
    case Mode::create_new: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    /* O_TRUNC waits until the lock is ours, below. */
    case Mode::create_always: flags |= O_RDWR | O_CREAT; break;
    }
    int fd;
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(path);
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        ::close(fd);
        return {Err::invalid, EISDIR, path};
    }
    int lk = (share == Share::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int r;
    do
        r = flock(fd, lk);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        /* A file system without flock: a shared lock only keeps packs
         * out, so do without it; an exclusive one cannot be promised. */
        if (share == Share::exclusive || e == EWOULDBLOCK) {
            ::close(fd);
            return fail(path, e == EWOULDBLOCK ? EWOULDBLOCK : e);
        }
    }
    if (mode == Mode::create_always && ftruncate(fd, 0) < 0) {
        int e = errno;
        ::close(fd);
        return fail(path, e);
    }
    fd_ = fd;
    path_ = path;
    progress_tick();
    return {};
}

Status File::read_some(uint64_t off, void *buf, size_t n, size_t *got)
{
    *got = 0;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (Status st = count_disk_op(path_); !st)
        return st;
    char *p = static_cast<char *>(buf);
    while (*got < n) {
        size_t chunk = n - *got;
        if (chunk > (size_t(1) << 30))
            chunk = size_t(1) << 30;
        ssize_t r = pread(fd_, p + *got, chunk, off_t(off + *got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(path_);
        }
        if (r == 0)
            break;
        *got += size_t(r);
    }
    progress_moved(*got, false);
    return {};
}

Status File::write_at(uint64_t off, const void *buf, size_t n)
{
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (Status st = count_disk_op(path_); !st)
        return st;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        size_t chunk = n - done;
        if (chunk > (size_t(1) << 30))
            chunk = size_t(1) << 30;
        ssize_t r = pwrite(fd_, p + done, chunk, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(path_);
        }
        if (r == 0)
            return {Err::disk_full, ENOSPC, path_};
        done += size_t(r);
    }
    progress_moved(n, true);
    return {};
}

Status File::size(uint64_t *out)
{
    *out = 0;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    struct stat sb;
    if (fstat(fd_, &sb) < 0)
        return fail(path_);
    *out = uint64_t(sb.st_size);
    return {};
}

Status File::truncate(uint64_t len)
{
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (Status st = count_disk_op(path_); !st)
        return st;
    if (ftruncate(fd_, off_t(len)) < 0)
        return fail(path_);
    return {};
}

Status File::flush()
{
    /* Here the disk may keep the caller waiting for seconds. */
    return flush_with_progress([this]() -> Status {
        if (fd_ < 0)
            return {Err::invalid, 0, path_};
        if (Status st = count_disk_op(path_); !st)
            return st;
#ifdef __linux__
        /* The size is part of what fdatasync makes durable. */
        int r = fdatasync(fd_);
#else
        int r = fsync(fd_);
#endif
        if (r < 0)
            return fail(path_);
        return {};
    });
}

Status copy_data(File &src, uint64_t src_off, File &dst, uint64_t dst_off, uint64_t n,
                 uint64_t *copied)
{
    *copied = 0;
    if (!src.is_open() || !dst.is_open())
        return {Err::invalid, 0, src.path()};
#if defined(__linux__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 27))
    /* The kernel copies (or shares the extents) without passing the bytes
     * through us; where it cannot (another file system, an old kernel) the
     * first call says so and the buffered loop takes over. */
    while (*copied < n) {
        size_t want = size_t(n - *copied < copy_chunk ? n - *copied : copy_chunk);
        if (Status st = count_disk_op(src.path()); !st)
            return st;
        if (Status st = count_disk_op(dst.path()); !st)
            return st;
        loff_t in = loff_t(src_off + *copied), out = loff_t(dst_off + *copied);
        ssize_t r = copy_file_range(src.fd_, &in, dst.fd_, &out, want, 0);
        if (r < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            if (*copied == 0 && (e == EXDEV || e == ENOSYS || e == EOPNOTSUPP ||
                                 e == EINVAL || e == EBADF || e == EPERM))
                break;
            return fail(e == ENOSPC || e == EDQUOT ? dst.path() : src.path(), e);
        }
        if (r == 0)
            return {};
        *copied += uint64_t(r);
        progress_moved(2 * uint64_t(r), true); /* read and written, as the buffered loop counts */
    }
    if (*copied > 0 || n == 0)
        return {};
#endif
    return copy_data_buffered(src, src_off, dst, dst_off, n, copied);
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void File::start_flush()
{
#ifdef __linux__
    if (fd_ >= 0)
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

/* Closes a folder listing on every way out, out of memory in the middle
 * of it included. */
struct DirCloser {
    DIR *d;
    ~DirCloser() { close(); }
    void close()
    {
        if (d)
            closedir(d);
        d = nullptr;
    }
};

Status list_file_names(const std::string &dir, std::vector<std::string> *out)
{
    out->clear();
    if (Status st = count_disk_op(dir); !st)
        return st;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return fail(dir);
    DirCloser closer{d};
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        bool file;
        if (e->d_type == DT_REG) {
            file = true;
        } else if (e->d_type == DT_DIR) {
            file = false;
        } else { /* a link, or a file system that does not say */
            /* Only what is known to be a folder is left out: an entry that
             * cannot be looked at (a dangling link, an I/O error) stays, so
             * that whoever opens it meets the error instead of a family
             * member that silently is not there. */
            struct stat sb;
            file = !(fstatat(dirfd(d), e->d_name, &sb, 0) == 0 && S_ISDIR(sb.st_mode));
        }
        if (file)
            out->push_back(e->d_name);
        errno = 0;
    }
    int e = errno;
    closer.close();
    if (e != 0)
        return fail(dir, e);
    return {};
}

Status list_dir(const std::string &dir, std::vector<DirEntry> *out)
{
    out->clear();
    if (Status st = count_disk_op(dir); !st)
        return st;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return fail(dir);
    DirCloser closer{d};
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        DirEntry de;
        de.name = name;
        struct stat sb;
        if (fstatat(dirfd(d), e->d_name, &sb, 0) == 0) {
            de.is_dir = S_ISDIR(sb.st_mode);
            de.size = de.is_dir ? 0 : uint64_t(sb.st_size);
        }
        out->push_back(std::move(de));
        errno = 0;
    }
    int e = errno;
    closer.close();
    if (e != 0)
        return fail(dir, e);
    return {};
}

bool is_dir(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

Status make_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    if (mkdir(path.c_str(), 0777) < 0)
        return fail(path);
    return {};
}

Status remove_file(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        return fail(path);
    return {};
}

Status remove_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    if (rmdir(path.c_str()) < 0 && errno != ENOENT)
        return fail(path);
    return {};
}

Status rename_replace(const std::string &from, const std::string &to)
{
    if (Status st = count_disk_op(to); !st)
        return st;
    if (rename(from.c_str(), to.c_str()) < 0)
        return fail(to);
    return {};
}

Status flush_dir(const std::string &dir)
{
    std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(dir);
    int r = fsync(fd);
    int e = errno;
    ::close(fd);
    /* Some file systems cannot fsync a folder; that is not a failure of
     * the rename itself. */
    if (r < 0 && e != EINVAL && e != EROFS && e != EBADF)
        return fail(dir, e);
    return {};
}

Status free_space(const std::string &dir, uint64_t *bytes)
{
    *bytes = 0;
    struct statvfs vb;
    if (statvfs(dir.empty() ? "." : dir.c_str(), &vb) < 0)
        return fail(dir);
    *bytes = uint64_t(vb.f_bavail) * uint64_t(vb.f_frsize);
    return {};
}

std::string executable_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./";
    std::string p(buf, size_t(n));
    return dir_part(p);
}

/* Names on POSIX are bytes, in practice UTF-8.  Besides ASCII, the
 * Cyrillic letters are folded, so that a table written as "Клиенты.DB"
 * on a Windows share keeps its "КЛИЕНТЫ.X02". */
std::string fold_name(std::string_view name)
{
    std::string r(name);
    for (size_t i = 0; i < r.size(); i++) {
        unsigned char c = static_cast<unsigned char>(r[i]);
        if (c >= 'a' && c <= 'z') {
            r[i] = char(c - 'a' + 'A');
        } else if ((c == 0xD0 || c == 0xD1) && i + 1 < r.size()) {
            unsigned char d = static_cast<unsigned char>(r[i + 1]);
            if (c == 0xD0 && d >= 0xB0 && d <= 0xBF) {          /* а..п -> А..П */
                r[i + 1] = char(d - 0x20);
            } else if (c == 0xD1 && d >= 0x80 && d <= 0x8F) {   /* р..я -> Р..Я */
                r[i] = char(0xD0);
                r[i + 1] = char(d + 0x20);
            } else if (c == 0xD1 && d >= 0x90 && d <= 0x9F) {   /* ѐ..џ -> Ѐ..Џ */
                r[i] = char(0xD0);
                r[i + 1] = char(d - 0x10);
            }
            i++;
        }
    }
    return r;
}

std::string get_env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

char preferred_separator() { return '/'; }
bool is_separator(char c) { return c == '/'; }

} // namespace os
