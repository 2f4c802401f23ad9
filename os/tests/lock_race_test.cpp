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
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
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
