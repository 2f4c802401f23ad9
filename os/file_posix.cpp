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
#include "os/kept_names.h"
#include "os/lock_sys.h"
#include "os/progress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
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
    case EMFILE: case ENFILE: return Err::too_many_files;
    default: return Err::io;
    }
}

static Status fail(const std::string &path, int e = errno)
{
    return {err_from_errno(e), e, path};
}

/* ---- the kept names of folders (list_family_names; os/kept_names.cpp) -- */

/* The folder's stamp: device, inode, and modification and change times
 * in nanoseconds. */
bool kept_names::stamp_of(const std::string &dir, Stamp *out)
{
    struct stat sb;
    if (stat(dir.c_str(), &sb) < 0)
        return false;
    out->volume = uint64_t(sb.st_dev);
    out->id = uint64_t(sb.st_ino);
    out->modified = int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    out->changed = int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    return true;
}

Status list_family_names(const std::string &dir, std::string_view base,
                         std::vector<std::string> *out)
{
    out->clear();
    return kept_names::take(dir, [&](const FolderNames &n) { n.family(base, out); });
}

Status list_names_with_extension(const std::string &dir, std::string_view ext,
                                 std::vector<std::string> *out)
{
    out->clear();
    return kept_names::take(dir, [&](const FolderNames &n) { n.with_extension(ext, out); });
}

File::~File() { close(); }

File::File(File &&o) noexcept
    : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_), mode_(o.mode_), opened_known_(o.opened_known_),
      opened_(o.opened_), path_(std::move(o.path_))
{
    o.fd_ = -1;
    o.dev_ = o.ino_ = 0;
    o.mode_ = 0;
    o.opened_known_ = false;
}

File &File::operator=(File &&o) noexcept
{
    if (this != &o) {
        close();
        fd_ = o.fd_;
        dev_ = o.dev_;
        ino_ = o.ino_;
        mode_ = o.mode_;
        opened_known_ = o.opened_known_;
        opened_ = o.opened_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
        o.dev_ = o.ino_ = 0;
        o.mode_ = 0;
        o.opened_known_ = false;
    }
    return *this;
}

static void look_from(const struct stat &sb, File::Look *out)
{
    out->size = uint64_t(sb.st_size);
    out->times.modified = int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    out->times.changed = int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
}

void File::note_opened(const void *stat_buf)
{
    const struct stat &sb = *static_cast<const struct stat *>(stat_buf);
    dev_ = uint64_t(sb.st_dev);
    ino_ = uint64_t(sb.st_ino);
    mode_ = uint32_t(sb.st_mode);
    look_from(sb, &opened_);
    opened_known_ = true;
}

bool File::is_open() const { return fd_ >= 0; }

void File::close()
{
    if (fd_ >= 0)
        ::close(fd_); /* also drops the flock */
    fd_ = -1;
    dev_ = ino_ = 0;
    mode_ = 0;
    opened_known_ = false;
}

Status File::open(const std::string &path, Mode mode, Share share, Follow follow)
{
    close();
    if (Status st = count_disk_op(path); !st)
        return st;
    /* O_NONBLOCK: a FIFO or a device named like a table must be refused at
     * once, not waited on (an open of a FIFO blocks until a writer comes);
     * it is cleared again once fstat has shown a regular file.  O_CREAT
     * with O_EXCL opens nothing but the regular file it has just made
     * (it fails on any name that is taken, a link or a FIFO included), so
     * a create_new needs neither, and saves the fcntl: a temporary of
     * every member of every copy is made so. */
    const bool nonblock = mode != Mode::create_new;
    int flags = O_CLOEXEC | (nonblock ? O_NONBLOCK : 0) |
                (follow == Follow::no_links ? O_NOFOLLOW : 0);
    switch (mode) {
    case Mode::read: flags |= O_RDONLY; break;
    case Mode::read_write: flags |= O_RDWR; break;
    case Mode::create_new: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    /* O_TRUNC waits until the lock is ours, below. */
    case Mode::create_always: flags |= O_RDWR | O_CREAT; break;
    }
    bool creates = mode == Mode::create_new || mode == Mode::create_always;
    /* For the power-cut model: a new file, whose number may be that of
     * a file removed since (fault.h). */
    const bool fresh =
        creates && power_armed() && (mode == Mode::create_new || kind_of(path) == Kind::missing);
    FolderChange change(creates ? path : std::string());
    int fd;
    do
        fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        /* a folder opened for writing */
        if (errno == EISDIR)
            return {Err::not_file, EISDIR, path};
        /* O_NOFOLLOW met a link (FreeBSD says EMLINK) */
        if (follow == Follow::no_links && (errno == ELOOP || errno == EMLINK))
            return {Err::link, errno, path};
        return fail(path);
    }
    change.added(path);
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        int e = errno;
        ::close(fd);
        return fail(path, e);
    }
    if (!S_ISREG(sb.st_mode)) {
        ::close(fd);
        return {Err::not_file, 0, path};
    }
    if (nonblock)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); /* F_SETFL takes only the status flags */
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
    /* Emptied only now that the lock is ours; a file that is empty under
     * the lock (the usual case: we have just made it) needs no truncate. */
    bool emptied = false;
    if (mode == Mode::create_always && (fstat(fd, &sb) < 0 || sb.st_size != 0)) {
        if (ftruncate(fd, 0) < 0) {
            int e = errno;
            ::close(fd);
            return fail(path, e);
        }
        emptied = true;
    }
    fd_ = fd;
    path_ = path;
    note_opened(&sb);
    if (emptied)
        opened_known_ = false; /* its size and times are no longer those seen */
    if (fresh)
        power_note_created(*this);
    progress_tick();
    return {};
}

Status File::keep_attributes_of(const std::string &like)
{
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    struct stat sb;
    if (lstat(like.c_str(), &sb) < 0)
        return fail(like);
    if (S_ISLNK(sb.st_mode))
        return {Err::link, 0, like};
    /* Owner and group first: a change of owner clears the set-id bits,
     * which the mode then puts back where they were. */
    if (fchown(fd_, sb.st_uid, sb.st_gid) < 0 && errno != EPERM)
        return fail(path_);
    if (fchmod(fd_, sb.st_mode & 07777) < 0)
        return fail(path_);
    mode_ = uint32_t(S_IFREG | (sb.st_mode & 07777));
    return {};
}

Status File::keep_mode_of(const File &like)
{
    if (fd_ < 0 || like.fd_ < 0)
        return {Err::invalid, 0, path_};
    /* The source's bits as they are now; this file's as its open saw
     * them (and our own changes since kept them), a look of its own
     * where it saw none. */
    struct stat sb, mine;
    if (fstat(like.fd_, &sb) < 0)
        return fail(like.path_);
    if (mode_)
        mine.st_mode = mode_t(mode_);
    else if (fstat(fd_, &mine) < 0)
        mine.st_mode = 0;
    /* Most new files have the source's bits already (0644 from the
     * umask): a change of mode is a change of the inode to write. */
    if ((mine.st_mode & 07777) == (sb.st_mode & 0777))
        return {};
    if (fchmod(fd_, sb.st_mode & 0777) < 0)
        return fail(path_);
    mode_ = uint32_t((mine.st_mode & ~mode_t(07777)) | (sb.st_mode & 0777));
    return {};
}

Status File::times(Times *out) const
{
    *out = {};
    struct stat sb;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (fstat(fd_, &sb) < 0)
        return fail(path_);
    out->modified = int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    out->changed = int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
    return {};
}

Status File::look(Look *out) const
{
    *out = {};
    struct stat sb;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (fstat(fd_, &sb) < 0)
        return fail(path_);
    look_from(sb, out);
    return {};
}

bool File::opened_look(Look *out) const
{
    if (fd_ < 0 || !opened_known_)
        return false;
    *out = opened_;
    return true;
}

bool File::look_at(const std::string &path, Look *out) const
{
    *out = {};
    if (fd_ < 0)
        return false;
    /* Which file this is, from the open's look, else a look of its own. */
    uint64_t dev = dev_, ino = ino_;
    if (!mode_) {
        struct stat mine;
        if (fstat(fd_, &mine) < 0)
            return false;
        dev = uint64_t(mine.st_dev);
        ino = uint64_t(mine.st_ino);
    }
    /* The name's file, its link not followed: the same inode has the same
     * size and times whichever way it is looked at. */
    struct stat named;
    if (lstat(path.c_str(), &named) < 0 || !S_ISREG(named.st_mode) ||
        uint64_t(named.st_dev) != dev || uint64_t(named.st_ino) != ino)
        return false;
    look_from(named, out);
    return true;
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
    std::vector<uint8_t> altered;
    bool skip = false;
    if (Status st = count_write_op(path_, &buf, n, &altered, &skip); !st || skip)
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
    Status st = flush_with_progress([this]() -> Status {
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
    power_note_flush(*this, st.ok());
    return st;
}

Status flush_together(const std::vector<File *> &files)
{
    Status st = [&files]() -> Status {
        if (Status st = count_flushes(files); !st)
            return st;
#ifdef __linux__
        if (files.size() >= flush_together_min)
            return flush_with_progress([&files]() -> Status {
                std::vector<dev_t> done;
                for (File *f : files) {
                    struct stat sb;
                    if (fstat(f->fd_, &sb) < 0)
                        return fail(f->path());
                    if (std::find(done.begin(), done.end(), sb.st_dev) != done.end())
                        continue;
                    /* Since Linux 5.8 syncfs also reports a write-back error
                     * that any file of the system met since this one was
                     * opened. */
                    if (syncfs(f->fd_) < 0)
                        return fail(f->path());
                    done.push_back(sb.st_dev);
                }
                return {};
            });
#endif
        for (File *f : files)
            f->start_flush();
        return flush_with_progress([&files]() -> Status {
            for (File *f : files) {
#ifdef __linux__
                int r = fdatasync(f->fd_);
#else
                int r = fsync(f->fd_);
#endif
                if (r < 0)
                    return fail(f->path());
            }
            return {};
        });
    }();
    for (File *f : files)
        power_note_flush(*f, st.ok()); /* a failure is every file's */
    return st;
}

size_t open_file_budget()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
        return 512;
    return size_t(rl.rlim_cur / 2);
}

/* How much a copy writes before it has the disk start on it (copy_data):
 * large enough that a small table's copy never does, small enough that
 * the disk always has a queue while a large one is copied. */
constexpr uint64_t write_back_step = uint64_t(8) << 20;

/* Reads n bytes of our own new file at off, all of them: a short read is
 * a file cut short under us (Err::io). */
static Status read_back_piece(int fd, const std::string &path, uint64_t off, char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(path);
        }
        if (r == 0)
            return {Err::io, 0, path};
        got += size_t(r);
    }
    return {};
}

/*
 * copy_data's read-back for `seen` (Linux).  The caller tells it after
 * each piece how far dst is written (written()); the pieces are read back
 * from dst and handed to seen in order, each once:
 *  - a copy of one piece (most members of most tables) is read back at
 *    once on the calling thread: a thread would cost more than the read;
 *  - a longer one is read back on a helper thread, which follows the
 *    writes from the cache while the calling thread has the kernel copy
 *    the next pieces, so that a large copy costs about what its kernel
 *    copy costs (the read-back and the digest between the pieces added
 *    about a tenth to a copy of 1.3 GB [copy benchmark]).
 * Why this is safe:
 *  - the helper reads only bytes that a copy_file_range call has
 *    returned for (up to `ready_`, which the calling thread moves after
 *    each piece), so it reads exactly what dst holds there; it uses only
 *    pread on the descriptor, which has no file position to share, and
 *    the calling thread only writes further on at explicit offsets.  No
 *    other use of dst can come between: the caller is inside copy_data,
 *    and a File is for one thread at a time (file.h);
 *  - seen->fn runs on the helper, one piece after the other and in order,
 *    and never after finish() or the destructor has returned (both join
 *    the helper), so the caller's context is its own again after
 *    copy_data, with everything the helper did visible to it;
 *  - the fault counter and the progress sink are the calling thread's:
 *    written() counts each piece's read-back as the read it stands for
 *    (the same place in the sequence of operations as a read on this
 *    thread, so a fault test meets the same numbers), and the helper's
 *    preads are not counted again.  An injected fault there stops the
 *    copy before the piece is read.
 * No thread to be had (out of memory, the system refusing one): the
 * pieces are read back on the calling thread.
 */
class ReadBack {
public:
    /* dst: its descriptor and path; off: where the copy into it starts. */
    ReadBack(int fd, const std::string &path, uint64_t off, const CopySeen *seen)
        : fd_(fd), path_(path), seen_(seen), posted_(off)
    {
    }
    ~ReadBack()
    {
        if (helper_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_);
                abandoned_ = true;
            }
            cv_.notify_one();
            helper_.join();
        }
    }
    ReadBack(const ReadBack &) = delete;
    ReadBack &operator=(const ReadBack &) = delete;

    /* dst is written up to end; more: further pieces follow. */
    Status written(uint64_t end, bool more)
    {
        if (Status st = count_disk_op(path_); !st)
            return st;
        progress_moved(end - posted_, false);
        const uint64_t from = posted_;
        posted_ = end;
        if (!helper_.joinable() && more && !inline_)
            start(from);
        if (!helper_.joinable())
            return read_inline(from, end);
        {
            std::lock_guard<std::mutex> lock(m_);
            if (!failed_.ok())
                return failed_;
            ready_ = end;
        }
        cv_.notify_one();
        return {};
    }

    /* Waits until every piece written is read back and handed on. */
    Status finish()
    {
        if (!helper_.joinable())
            return {};
        {
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
        }
        cv_.notify_one();
        helper_.join();
        return failed_;
    }

private:
    void start(uint64_t from)
    {
        try {
            buf_.resize(copy_chunk);
            pos_ = from;
            ready_ = from;
            helper_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            inline_ = true; /* read back here, as for one piece */
        }
    }

    Status read_inline(uint64_t from, uint64_t end)
    {
        thread_local std::vector<char> piece;
        piece.resize(copy_chunk);
        for (uint64_t at = from; at < end;) {
            size_t k = size_t(end - at < copy_chunk ? end - at : copy_chunk);
            if (Status st = read_back_piece(fd_, path_, at, piece.data(), k); !st)
                return st;
            seen_->fn(seen_->ctx, piece.data(), k);
            at += k;
        }
        return {};
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return abandoned_ || ended_ || ready_ > pos_; });
            if (abandoned_ || ready_ == pos_)
                return;
            const uint64_t end = ready_;
            lock.unlock();
            while (pos_ < end) {
                size_t k = size_t(end - pos_ < copy_chunk ? end - pos_ : copy_chunk);
                Status st = read_back_piece(fd_, path_, pos_, buf_.data(), k);
                if (!st) {
                    lock.lock();
                    failed_ = st;
                    return;
                }
                seen_->fn(seen_->ctx, buf_.data(), k);
                pos_ += k;
            }
            lock.lock();
        }
    }

    const int fd_;
    const std::string &path_;
    const CopySeen *const seen_;
    uint64_t posted_;           /* the calling thread's: written() up to here */
    bool inline_ = false;       /* no helper to be had */
    std::thread helper_;
    std::vector<char> buf_;     /* the helper's */
    uint64_t pos_ = 0;          /* the helper's: read back up to here */
    std::mutex m_;              /* guards what follows */
    std::condition_variable cv_;
    uint64_t ready_ = 0;        /* written up to here */
    bool ended_ = false, abandoned_ = false;
    Status failed_;
};

Status copy_data(File &src, uint64_t src_off, File &dst, uint64_t dst_off, uint64_t n,
                 uint64_t *copied, const CopySeen *seen)
{
    *copied = 0;
    if (!src.is_open() || !dst.is_open())
        return {Err::invalid, 0, src.path()};
#if defined(__linux__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 27))
    /* The kernel copies (or shares the extents) without passing the bytes
     * through us; where it cannot (another file system, an old kernel) the
     * first call says so and the buffered loop takes over.  For `seen`
     * each piece is read back from dst once it is written, from the
     * cache: exactly what the copy holds, and cheaper here than the bytes
     * written through this process (writes through write() into a new
     * file took up to three times as long as the kernel's copy of 1.3 GB
     * on Linux 7.3 ext4, and varied twice as much [copy benchmark]).  A
     * copy of more than one piece reads back on a helper thread
     * (ReadBack), while this one has the kernel copy the next pieces. */
    ReadBack back(dst.fd_, dst.path(), dst_off, seen);
    /* A large copy has the disk start on what it wrote every
     * write_back_step bytes (sync_file_range, no wait for it), so that the
     * disk writes while the kernel copies the rest and the flush that
     * makes the copy durable has only the last part left to wait for;
     * left to itself the kernel starts only once the cache holds a tenth
     * of memory in unwritten pages, or at the flush. */
    uint64_t started = 0;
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
            return back.finish();
        /* read, then written, as the buffered loop counts them: a call
         * after each MiB of either */
        progress_moved(uint64_t(r), false);
        progress_moved(uint64_t(r), true);
        *copied += uint64_t(r);
        if (*copied - started >= write_back_step) {
            sync_file_range(dst.fd_, off_t(dst_off + started), off_t(*copied - started),
                            SYNC_FILE_RANGE_WRITE);
            started = *copied;
        }
        if (seen)
            if (Status st = back.written(dst_off + *copied, *copied < n); !st)
                return st;
    }
    if (*copied > 0 || n == 0)
        return back.finish();
#endif
    return copy_data_buffered(src, src_off, dst, dst_off, n, copied, seen);
}

bool File::is_at(const std::string &path) const
{
    struct stat mine, named;
    return fd_ >= 0 && fstat(fd_, &mine) == 0 && stat(path.c_str(), &named) == 0 &&
           mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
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

void File::drop_cached()
{
#ifdef __linux__
    if (fd_ >= 0)
        posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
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

/* The names of dir but "." and "..": every one, or the files only.  Only
 * what is known to be a folder is left out of the files: an entry that
 * cannot be looked at (a dangling link, an I/O error) stays, so that
 * whoever opens it meets the error instead of a family member that
 * silently is not there.  No stat where the entry's type says enough. */
static Status read_names(const std::string &dir, bool files_only, std::vector<std::string> *out)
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
        bool take = std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        if (take && files_only && e->d_type != DT_REG) {
            struct stat sb;
            take = e->d_type != DT_DIR &&
                   !(fstatat(dirfd(d), e->d_name, &sb, 0) == 0 && S_ISDIR(sb.st_mode));
        }
        if (take)
            out->push_back(e->d_name);
        errno = 0;
    }
    int e = errno;
    closer.close();
    if (e != 0)
        return fail(dir, e);
    return {};
}

Status list_file_names(const std::string &dir, std::vector<std::string> *out)
{
    return read_names(dir, true, out);
}

Status list_names(const std::string &dir, std::vector<std::string> *out)
{
    return read_names(dir, false, out);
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

Kind kind_of(const std::string &path)
{
    struct stat sb;
    if (lstat(path.c_str(), &sb) < 0)
        return Kind::missing;
    if (S_ISREG(sb.st_mode))
        return Kind::file;
    if (S_ISDIR(sb.st_mode))
        return Kind::dir;
    if (S_ISLNK(sb.st_mode))
        return Kind::link;
    return Kind::other;
}

std::string link_target(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

Status LockFile::take(const std::string &path)
{
    release();
    if (Status st = count_disk_op(path); !st)
        return st;
    /* A few tries: each lost one means that the holder we met removed the
     * file between our open and our lock, and has gone. */
    for (int attempt = 0; attempt < 8; attempt++) {
        FolderChange change(path);
        int fd;
        do
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return fail(path, errno == ELOOP ? EINVAL : errno);
        change.added(path);
        struct stat held;
        if (fstat(fd, &held) < 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return {Err::not_file, 0, path};
        }
        int r;
        do
            r = flock(fd, LOCK_EX | LOCK_NB);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            int e = errno;
            ::close(fd);
            return fail(path, e);
        }
        struct stat named;
        if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            fd_ = fd;
            path_ = path;
            return {};
        }
        ::close(fd);
    }
    return {Err::busy, 0, path};
}

/* The unlink of a lock file, told to the kept names.  Called from
 * destructors, so nothing may leave here: when the kept names cannot
 * follow the removal (out of memory), every kept listing goes and the
 * next look lists afresh. */
static void unlink_lock_file(const std::string &path) noexcept
{
    try {
        FolderChange change(path);
        if (unlink(path.c_str()) == 0)
            change.removed(path);
    } catch (...) {
        unlink(path.c_str());
        kept_names::forget_all();
    }
}

void LockFile::release()
{
    if (fd_ < 0)
        return;
    unlink_lock_file(path_);
    ::close(fd_); /* the lock goes with the last descriptor */
    fd_ = -1;
}

bool LockFile::held() const { return fd_ >= 0; }

bool LockFile::held_by_another(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

/* ---- the folder's lock file (FamilyLock; the protocol: file.h) -------- */

namespace lock_sys {

namespace {

#ifdef F_OFD_SETLK
/* One lock call on the open file description of fd: F_OFD_SETLK or
 * F_OFD_GETLK (*fl then the conflicting lock, or F_UNLCK). */
int ofd_lock(int fd, int cmd, short type, uint64_t off, struct flock *fl)
{
    *fl = {};
    fl->l_type = type;
    fl->l_whence = SEEK_SET;
    fl->l_start = off_t(off);
    fl->l_len = 1;
    fl->l_pid = 0; /* required of open file description locks */
    int r;
    do
        r = fcntl(fd, cmd, fl);
    while (r < 0 && errno == EINTR);
    return r;
}

bool ofd_set(int fd, short type, uint64_t off)
{
    struct flock fl;
    return ofd_lock(fd, F_OFD_SETLK, type, off, &fl) == 0;
}

/* Whether the name path gives the file open as fd now, no link followed. */
bool names(int fd, const std::string &path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

/* The name goes while we hold the gate exclusive (nobody holds a family):
 * looked at first, since a remover before us may have removed our file
 * already and another taker made a new one under the name, whose gate we
 * do not hold. */
void remove_held(int fd, const std::string &path)
{
    if (names(fd, path))
        unlink_lock_file(path);
}
#endif

} // namespace

/* A kernel before 3.15 answers EINVAL to a command it does not know; the
 * look is made once, on the root folder, which every process can open. */
bool supported()
{
#ifdef F_OFD_SETLK
    static const bool known = [] {
        int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return true;
        struct flock fl;
        bool ok = ofd_lock(fd, F_OFD_GETLK, F_RDLCK, 0, &fl) == 0 || errno != EINVAL;
        ::close(fd);
        return ok;
    }();
    return known;
#else
    return false;
#endif
}

#ifdef F_OFD_SETLK
Status open(const std::string &path, Handle *out)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    /* Each round that starts over met a removal; a remover holds the gate
     * for an unlink and a close, so a few thousand rounds of a
     * millisecond are far more than it takes. */
    for (int round = 0; round < 2000; round++) {
        int fd;
        {
            FolderChange change(path);
            do
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0666);
            while (fd < 0 && errno == EINTR);
            if (fd < 0)
                return errno == ELOOP ? Status{Err::link, ELOOP, path} : fail(path, errno);
            change.added(path);
        }
        struct stat sb;
        if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
            ::close(fd);
            return {Err::not_file, 0, path};
        }
        /* Another user at work in the folder opens the file we made (for
         * writing: a write lock needs it): it takes the folder's read and
         * write bits rather than our umask's, so that whoever may make
         * files there may lock.  Only the owner can; no failure if not. */
        if (sb.st_uid == geteuid()) {
            const std::string dir = dir_part(path);
            struct stat ds;
            if (stat(dir.empty() ? "." : dir.c_str(), &ds) == 0 &&
                (sb.st_mode & 07777) != (ds.st_mode & 0666))
                (void)fchmod(fd, ds.st_mode & 0666);
        }
        if (!ofd_set(fd, F_RDLCK, 0)) {
            int e = errno;
            ::close(fd);
            if (e != EAGAIN && e != EACCES)
                return fail(path, e);
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); /* a remover at work */
            continue;
        }
        /* Locked, but perhaps a file that a remover unlinked between our
         * open and our lock: then the name is another file's, or none. */
        if (names(fd, path)) {
            *out = fd;
            return {};
        }
        ::close(fd);
    }
    return {Err::busy, 0, path};
}

Status lock(Handle h, uint64_t off, const std::string &path)
{
    if (ofd_set(int(h), F_WRLCK, off))
        return {};
    return errno == EAGAIN || errno == EACCES ? Status{Err::busy, errno, path} : fail(path, errno);
}

void unlock(Handle h, uint64_t off) { ofd_set(int(h), F_UNLCK, off); }

void close_last(Handle h, const std::string &path)
{
    /* Our shared gate made exclusive, in one step: it fails while anybody
     * else holds the gate, and our shared one stays until the close. */
    if (ofd_set(int(h), F_WRLCK, 0))
        remove_held(int(h), path);
    ::close(int(h)); /* every lock of this open goes with it */
}

bool held_elsewhere(Handle h, const std::string &path, uint64_t off)
{
    int fd = int(h);
    if (h < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return false;
    }
    struct flock fl;
    bool held = ofd_lock(fd, F_OFD_GETLK, F_WRLCK, off, &fl) == 0 && fl.l_type != F_UNLCK;
    if (h < 0)
        ::close(fd);
    return held;
}

bool remove_unused(const std::string &path)
{
    if (!count_disk_op(path))
        return false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat sb;
    bool removed = false;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && ofd_set(fd, F_WRLCK, 0) && names(fd, path)) {
        remove_held(fd, path);
        removed = true;
    }
    ::close(fd);
    return removed;
}
#else
Status open(const std::string &path, Handle *) { return {Err::invalid, 0, path}; }
Status lock(Handle, uint64_t, const std::string &path) { return {Err::invalid, 0, path}; }
void unlock(Handle, uint64_t) {}
void close_last(Handle h, const std::string &) { ::close(int(h)); }
bool held_elsewhere(Handle, const std::string &, uint64_t) { return false; }
bool remove_unused(const std::string &) { return false; }
#endif

} // namespace lock_sys

/* ---- a folder held open (Dir) --------------------------------------- */

Dir::~Dir() { close(); }

Dir::Dir(Dir &&o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

Dir &Dir::operator=(Dir &&o) noexcept
{
    if (this != &o) {
        close();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

bool Dir::is_open() const { return fd_ >= 0; }

void Dir::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

/* A name taken relative to a folder: one element, never "." or "..". */
static bool is_plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

/* After an open of a folder failed: a link where one was not to be
 * followed, else what errno says.  O_NOFOLLOW gives ELOOP at a link (so
 * Linux; FreeBSD says EMLINK), but with O_DIRECTORY some systems say
 * ENOTDIR first, so the name is looked at again. */
static Status dir_open_failure(int at, const std::string &name, const std::string &path,
                               bool no_links, int e)
{
    struct stat sb;
    if (no_links && (e == ELOOP || e == EMLINK || e == ENOTDIR) &&
        fstatat(at, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
        return {Err::link, e, path};
    return fail(path, e);
}

Status Dir::open(const std::string &path, Follow follow)
{
    close();
    if (Status st = count_disk_op(path); !st)
        return st;
    const bool no_links = follow == Follow::no_links;
    const std::string p = path.empty() ? "." : path;
    int fd;
    do
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dir_open_failure(AT_FDCWD, p, path, no_links, errno);
    fd_ = fd;
    path_ = path;
    return {};
}

Status Dir::open_sub(const Dir &parent, const std::string &name)
{
    close();
    const std::string path = join(parent.path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (parent.fd_ < 0 || !is_plain_name(name))
        return {Err::invalid, 0, path};
    int fd;
    do
        fd = openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return dir_open_failure(parent.fd_, name, path, true, errno);
    fd_ = fd;
    path_ = path;
    return {};
}

Status Dir::id(Id *out) const
{
    *out = Id{};
    struct stat sb;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    if (fstat(fd_, &sb) < 0)
        return fail(path_);
    out->volume = uint64_t(sb.st_dev);
    out->index = uint64_t(sb.st_ino);
    return {};
}

static Kind kind_of_mode(mode_t m)
{
    if (S_ISREG(m))
        return Kind::file;
    if (S_ISDIR(m))
        return Kind::dir;
    if (S_ISLNK(m))
        return Kind::link;
    return Kind::other;
}

Status Dir::list(std::vector<Entry> *out) const
{
    out->clear();
    if (Status st = count_disk_op(path_); !st)
        return st;
    if (fd_ < 0)
        return {Err::invalid, 0, path_};
    /* A descriptor of its own for the listing: fdopendir takes it over,
     * and a dup would share (and move) the held one's position. */
    int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(path_);
    DIR *d = fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return fail(path_, e);
    }
    DirCloser closer{d};
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            errno = 0;
            continue;
        }
        Entry en;
        en.name = e->d_name;
        switch (e->d_type) {
        case DT_REG: en.kind = Kind::file; break;
        case DT_DIR: en.kind = Kind::dir; break;
        case DT_LNK: en.kind = Kind::link; break;
        default: { /* DT_UNKNOWN on some file systems: look */
            struct stat sb;
            en.kind = fstatat(fd_, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0
                          ? kind_of_mode(sb.st_mode)
                          : Kind::missing;
        }
        }
        out->push_back(std::move(en));
        errno = 0;
    }
    int e = errno;
    closer.close();
    if (e != 0)
        return fail(path_, e);
    return {};
}

Status Dir::open_file(const std::string &name, File *out) const
{
    out->close();
    const std::string path = join(path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (fd_ < 0 || !is_plain_name(name))
        return {Err::invalid, 0, path};
    /* O_NONBLOCK: a FIFO named like the file is refused, not waited on. */
    int fd;
    do
        fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == EMLINK)
            return {Err::link, errno, path};
        return fail(path);
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return {Err::not_file, 0, path};
    }
    fcntl(fd, F_SETFL, 0); /* O_NONBLOCK off again */
    /* the shared lock of Share::share_all, which an exclusive holder of
     * ours (a pack) keeps out */
    if (flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return {Err::busy, EWOULDBLOCK, path};
    }
    out->fd_ = fd;
    out->path_ = path;
    out->note_opened(&sb);
    return {};
}

Status Dir::remove_file(const std::string &name) const
{
    const std::string path = join(path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (fd_ < 0 || !is_plain_name(name))
        return {Err::invalid, 0, path};
    struct stat sb;
    if (fstatat(fd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) < 0)
        return errno == ENOENT ? Status{} : fail(path);
    if (S_ISLNK(sb.st_mode))
        return {Err::link, 0, path};
    if (!S_ISREG(sb.st_mode))
        return {Err::not_file, 0, path};
    /* unlinkat never follows a link: should the name have become one since
     * the look above, it is the link that goes, not what it names. */
    FolderChange change(path);
    if (unlinkat(fd_, name.c_str(), 0) < 0 && errno != ENOENT)
        return fail(path);
    change.removed(path);
    return {};
}

Status Dir::remove_dir(const std::string &name) const
{
    const std::string path = join(path_, name);
    if (Status st = count_disk_op(path); !st)
        return st;
    if (fd_ < 0 || !is_plain_name(name))
        return {Err::invalid, 0, path};
    FolderChange change(path);
    /* AT_REMOVEDIR takes an empty folder only; a link there is ENOTDIR. */
    if (unlinkat(fd_, name.c_str(), AT_REMOVEDIR) < 0) {
        int e = errno;
        if (e == ENOENT)
            return {};
        struct stat sb;
        if (e == ENOTDIR && fstatat(fd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(sb.st_mode))
            return {Err::link, e, path};
        return fail(path, e);
    }
    change.removed(path);
    return {};
}

Status make_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (mkdir(path.c_str(), 0777) < 0)
        return fail(path);
    change.added(path);
    return {};
}

Status remove_file(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        return fail(path);
    change.removed(path);
    return {};
}

Status remove_dir(const std::string &path)
{
    if (Status st = count_disk_op(path); !st)
        return st;
    FolderChange change(path);
    if (rmdir(path.c_str()) < 0 && errno != ENOENT)
        return fail(path);
    change.removed(path);
    return {};
}

Status rename_replace(const std::string &from, const std::string &to)
{
    if (Status st = count_disk_op(to); !st)
        return st;
    /* One change of the kept names where both names are in one folder
     * (a temporary renamed over its member): a look at the folder before
     * and one after, not two of each. */
    const bool one_folder =
        kept_names::folder_key(dir_part(from)) == kept_names::folder_key(dir_part(to));
    FolderChange to_dir(to), from_dir(one_folder ? std::string() : from);
    if (rename(from.c_str(), to.c_str()) < 0)
        return fail(to);
    (one_folder ? to_dir : from_dir).removed(from);
    to_dir.removed(to); /* a name in the other folder, or in the same */
    to_dir.added(to);
    return {};
}

Status hard_link(const std::string &existing, const std::string &link_path)
{
    if (Status st = count_disk_op(link_path); !st)
        return st;
    FolderChange change(link_path);
    if (::link(existing.c_str(), link_path.c_str()) < 0) {
        const int e = errno;
        /* No hard links here (vfat, many network file systems: EPERM or
         * EOPNOTSUPP), or another file system (EXDEV): a copy is the way. */
        if (e == EPERM || e == EOPNOTSUPP || e == EXDEV || e == ENOSYS || e == EMLINK)
            return {Err::invalid, e, link_path};
        return fail(link_path, e);
    }
    change.added(link_path);
    return {};
}

Status check_replaceable(const std::string &) { return {}; }

static Status fsync_dir(const std::string &dir)
{
    if (Status st = count_disk_op(dir); !st)
        return st;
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

Status flush_dir(const std::string &dir)
{
    Status st = fsync_dir(dir);
    power_note_dir_flush(dir, st.ok());
    return st;
}

Status file_key(const File &f, FileKey *out)
{
    struct stat sb;
    if (f.fd_ < 0)
        return {Err::invalid, 0, f.path_};
    if (fstat(f.fd_, &sb) < 0)
        return fail(f.path_);
    *out = {uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
    return {};
}

Status file_key_at(const std::string &path, FileKey *out)
{
    struct stat sb;
    if (lstat(path.c_str(), &sb) < 0)
        return fail(path);
    if (!S_ISREG(sb.st_mode))
        return {Err::not_file, 0, path};
    *out = {uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
    return {};
}

Status read_whole(const File &f, std::vector<uint8_t> *out)
{
    struct stat sb;
    out->clear();
    if (f.fd_ < 0)
        return {Err::invalid, 0, f.path_};
    if (fstat(f.fd_, &sb) < 0)
        return fail(f.path_);
    out->resize(size_t(sb.st_size));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t r = pread(f.fd_, out->data() + got, out->size() - got, off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return fail(f.path_, r < 0 ? errno : EIO);
        got += size_t(r);
    }
    return {};
}

Status free_space(const std::string &dir, uint64_t *bytes)
{
    *bytes = 0;
    if (faked_free_space(dir, bytes))
        return {};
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
            r[i] = upper_ascii(char(c));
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

/* Names on POSIX are the file system's bytes, in practice UTF-8. */
std::string native_to_utf8(std::string_view text) { return std::string(text); }

bool native_from_utf8(std::string_view utf8, std::string *out)
{
    out->assign(utf8);
    return true;
}

char preferred_separator() { return '/'; }
bool is_separator(char c) { return c == '/'; }

} // namespace os
