/*
 * The POSIX lock file's race with a holder that lets go: a taker opens the
 * file, the holder unlinks and closes it, a third owner creates a new file
 * under the name and locks it, and only then does the first taker's flock
 * run, on the file that no longer has the name.  That flock succeeds, so
 * only take()'s look at what the path names now keeps two owners apart.
 *
 * The window is a few instructions wide, so the test makes it happen on
 * purpose: this program's own flock() (which the static os library's calls
 * bind to ahead of the C library's) runs the holder's hand-over once, just
 * before the flock it was armed for, then hands the call on.
 */
#include "os/file.h"
#include "os/lock_sys.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

namespace {

/* Run once by the next flock(), before it locks anything. */
void (*g_before_flock)() = nullptr;

} // namespace

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const Flock next = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (void (*act)() = g_before_flock) {
        g_before_flock = nullptr;
        act();
    }
    return next(fd, operation);
}

/* The same for the next fcntl() that sets a lock (F_OFD_SETLK): the
 * gate's lock of a taker that has just opened the folder's lock file. */
void (*g_before_setlk)() = nullptr;

extern "C" int fcntl(int fd, int cmd, ...)
{
    using Fcntl = int (*)(int, int, ...);
    static const Fcntl next = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, "fcntl"));
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
#ifdef F_OFD_SETLK
    if (cmd == F_OFD_SETLK)
        if (void (*act)() = g_before_setlk) {
            g_before_setlk = nullptr;
            act();
        }
#endif
    return next(fd, cmd, arg);
}

namespace {

using testsupport::TempDir;

os::LockFile *g_holder = nullptr;  /* lets go */
os::LockFile *g_third = nullptr;   /* takes the name's new file */
std::string g_path;

void hand_over()
{
    g_holder->release();                    /* unlink, close */
    ASSERT_TRUE(g_third->take(g_path));     /* a new file under the name, locked */
}

} // namespace

TEST(LockFile, TakerThatLockedAFileNoLongerAtItsPathIsNotAnOwner)
{
    TempDir d;
    g_path = d.file("T.pdxkeep-lock");
    os::LockFile holder, taker, third;
    ASSERT_TRUE(holder.take(g_path));
    g_holder = &holder;
    g_third = &third;
    g_before_flock = hand_over;
    /* the taker's flock lands on the unlinked file; the file at the path
     * is the third's, held, so the taker is busy and not a second owner */
    EXPECT_EQ(taker.take(g_path).err, os::Err::busy);
    EXPECT_EQ(g_before_flock, nullptr) << "the hand-over did not run";
    EXPECT_TRUE(third.held());
    EXPECT_FALSE(taker.held());
    /* once the third lets go, the taker takes the name's file as ever */
    third.release();
    EXPECT_TRUE(taker.take(g_path));
    EXPECT_TRUE(os::LockFile::held_by_another(g_path));
}

#ifdef F_OFD_SETLK
/* The same race for the folder's lock file: a taker opens it, the last
 * holder (another program) lets go and removes it, a third program makes
 * a new one and holds a family in it, and only then does the taker lock
 * the gate, of the removed file, which nobody else holds.  Only the look
 * at what the name gives makes it start over, on the name's file, where
 * a fourth program must then find its family held. */
namespace {

os::lock_sys::Handle g_last = -1, g_new = -1;

void let_go_and_make_anew()
{
    os::lock_sys::close_last(g_last, g_path);                   /* removes the file */
    ASSERT_TRUE(os::lock_sys::open(g_path, &g_new));           /* a new one */
    ASSERT_TRUE(os::lock_sys::lock(g_new, os::family_lock_offset("U"), g_path));
}

} // namespace

TEST(FamilyLock, TakerThatMetARemovalStartsOverOnTheNamesFile)
{
    TempDir d;
    g_path = d.file(".pdxkeep-lock");
    ASSERT_TRUE(os::FamilyLock::one_file());
    ASSERT_TRUE(os::lock_sys::open(g_path, &g_last));
    ASSERT_TRUE(os::lock_sys::lock(g_last, os::family_lock_offset("V"), g_path));
    g_before_setlk = let_go_and_make_anew;
    os::FamilyLock taker;
    ASSERT_TRUE(taker.take(g_path, "T", d.file("T.pdxkeep-lock")));
    EXPECT_EQ(g_before_setlk, nullptr) << "the hand-over did not run";
    /* the taker's T and the third's U are in the one file at the name */
    EXPECT_TRUE(os::lock_sys::held_elsewhere(-1, g_path, os::family_lock_offset("T")));
    EXPECT_TRUE(os::lock_sys::held_elsewhere(-1, g_path, os::family_lock_offset("U")));
    os::FamilyLock fourth;
    EXPECT_EQ(fourth.take(d.path + "/./.pdxkeep-lock", "T", d.file("T.pdxkeep-lock")).err,
              os::Err::busy);
    /* the taker lets go, the third still holds U: the file stays */
    taker.release();
    EXPECT_EQ(os::kind_of(g_path), os::Kind::file);
    os::lock_sys::close_last(g_new, g_path);
    EXPECT_EQ(os::kind_of(g_path), os::Kind::missing);
}
#endif
