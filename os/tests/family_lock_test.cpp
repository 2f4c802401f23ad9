/*
 * The families' locks in a folder's lock file (os::FamilyLock): one holder
 * of a family at a time, in one process (one open or two, any thread) and
 * across processes; families of one folder side by side; the file gone
 * when the last holder lets go; a holder that dies frees its families.
 * Natively and under Wine (LockFileEx there).
 */
#include "os/fault_injection.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testsupport::TempDir;

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    os::list_names(dir, &v);
    std::sort(v.begin(), v.end());
    return v;
}

/* Another program that holds key's lock in file until let go or killed. */
class OtherProgram {
public:
    OtherProgram(const TempDir &d, const std::string &file, const std::string &key)
        : ready_(d.file("ready-" + std::to_string(++count_))),
          release_(d.file("release-" + std::to_string(count_)))
    {
#ifdef _WIN32
        const std::string exe = os::executable_dir() + "hold_lock.exe";
        child_ = _spawnl(_P_NOWAIT, exe.c_str(), "hold_lock.exe", ("\"" + file + "\"").c_str(),
                         key.c_str(), ("\"" + ready_ + "\"").c_str(),
                         ("\"" + release_ + "\"").c_str(), nullptr);
        started_ = child_ != -1;
#else
        const std::string exe = os::executable_dir() + "hold_lock";
        child_ = fork();
        if (child_ == 0) {
            execl(exe.c_str(), exe.c_str(), file.c_str(), key.c_str(), ready_.c_str(),
                  release_.c_str(), static_cast<char *>(nullptr));
            _exit(5);
        }
        started_ = child_ > 0;
#endif
        for (int i = 0; started_ && i < 600 && !os::exists(ready_) && running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~OtherProgram() { let_go(); }
    bool holds() const { return os::exists(ready_); }
    /* Its end, as a crash: the system drops what it held. */
    void kill()
    {
#ifdef _WIN32
        TerminateProcess(reinterpret_cast<HANDLE>(child_), 9);
#else
        ::kill(pid_t(child_), SIGKILL);
#endif
        wait();
    }
    /* Its status: 0 when it held and let go, 3 when the lock was busy. */
    int let_go()
    {
        if (!started_)
            return code_;
        os::File f;
        f.open(release_, os::Mode::create_always, os::Share::share_all);
        return wait();
    }

private:
    bool running()
    {
#ifdef _WIN32
        return WaitForSingleObject(reinterpret_cast<HANDLE>(child_), 0) == WAIT_TIMEOUT;
#else
        int st = 0;
        if (waitpid(pid_t(child_), &st, WNOHANG) == 0)
            return true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        started_ = false;
        return false;
#endif
    }
    int wait()
    {
        if (!started_)
            return code_;
        started_ = false;
#ifdef _WIN32
        _cwait(&code_, child_, 0);
#else
        int st = 0;
        waitpid(pid_t(child_), &st, 0);
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
        return code_;
    }
    static inline int count_ = 0;
    std::string ready_, release_;
    intptr_t child_ = -1;
    bool started_ = false;
    int code_ = -1;
};

struct LockDir : TempDir {
    std::string lock = file(".pdxkeep-lock");
    /* The same file by another spelling: a second open of it in this
     * process, as another program's would be. */
    std::string other = path + "/./.pdxkeep-lock";
    std::string own(const std::string &key) { return file(key + ".pdxkeep-lock"); }
};

} // namespace

TEST(FamilyLock, OneHolderOfAFamilyFamiliesSideBySide)
{
    for (bool own_files : {false, true}) {
        SCOPED_TRACE(own_files ? "own lock files" : "the folder's lock file");
        os::use_own_lock_files(own_files);
        LockDir d;
        os::FamilyLock a, b, c, u, v;
        ASSERT_TRUE(a.take(d.lock, "T", d.own("T")));
        /* through the same open, through another, on another thread */
        EXPECT_EQ(b.take(d.lock, "T", d.own("T")).err, os::Err::busy);
        EXPECT_EQ(c.take(d.other, "T", d.own("T")).err, os::Err::busy);
        os::Err on_thread = os::Err::ok;
        std::thread([&] { on_thread = os::FamilyLock().take(d.lock, "T", d.own("T")).err; }).join();
        EXPECT_EQ(on_thread, os::Err::busy);
        EXPECT_TRUE(os::FamilyLock::held_by_another(d.lock, "T", d.own("T")));
        EXPECT_TRUE(os::FamilyLock::held_by_another(d.other, "T", d.own("T")));
        EXPECT_FALSE(os::FamilyLock::held_by_another(d.lock, "U", d.own("U")));
        /* other families of the folder, through either open */
        ASSERT_TRUE(u.take(d.lock, "U", d.own("U")));
        ASSERT_TRUE(v.take(d.other, "V", d.own("V")));
        EXPECT_EQ(b.take(d.other, "U", d.own("U")).err, os::Err::busy);
        EXPECT_EQ(b.take(d.lock, "V", d.own("V")).err, os::Err::busy);
        /* let go, the family is free, and the rest stay held */
        a.release();
        EXPECT_FALSE(os::FamilyLock::held_by_another(d.other, "T", d.own("T")));
        ASSERT_TRUE(c.take(d.other, "T", d.own("T")));
        EXPECT_EQ(b.take(d.lock, "U", d.own("U")).err, os::Err::busy);
        EXPECT_EQ(b.take(d.lock, "T", d.own("T")).err, os::Err::busy);
        c.release();
        u.release();
        v.release();
        EXPECT_FALSE(b.held());
        EXPECT_EQ(names_in(d.path), std::vector<std::string>{});
    }
    os::use_own_lock_files(false);
}

/* The folder's file is there while any family is held, by anybody, and
 * goes with the last; a look never makes it. */
TEST(FamilyLock, FileGoesWithTheLastHolder)
{
    LockDir d;
    EXPECT_FALSE(os::FamilyLock::held_by_another(d.lock, "T", d.own("T")));
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
    {
        os::FamilyLock t, u;
        ASSERT_TRUE(t.take(d.lock, "T", d.own("T")));
        ASSERT_TRUE(u.take(d.other, "U", d.own("U")));
        t.release();
        EXPECT_EQ(os::kind_of(d.lock), os::Kind::file); /* U is held */
        EXPECT_FALSE(os::FamilyLock::remove_if_unused(d.lock));
        EXPECT_EQ(os::kind_of(d.lock), os::Kind::file);
    }
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
    /* many families through one open */
    {
        std::vector<os::FamilyLock> many(300);
        for (size_t i = 0; i < many.size(); i++)
            ASSERT_TRUE(many[i].take(d.lock, "T" + std::to_string(i), d.own("T")));
        EXPECT_EQ(names_in(d.path), std::vector<std::string>{".pdxkeep-lock"});
    }
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
    /* one left behind (its holder died) is removed when nobody holds it */
    { os::File f; ASSERT_TRUE(f.open(d.lock, os::Mode::create_new, os::Share::share_all)); }
    EXPECT_TRUE(os::FamilyLock::remove_if_unused(d.lock));
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
#ifndef _WIN32
    /* another user at work in the folder may open it for its locks: it
     * takes the folder's read and write bits, not our umask's */
    {
        ASSERT_EQ(chmod(d.path.c_str(), 0770), 0);
        const mode_t mask = umask(022);
        os::FamilyLock t;
        ASSERT_TRUE(t.take(d.lock, "T", d.own("T")));
        umask(mask);
        struct stat sb;
        ASSERT_EQ(stat(d.lock.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0660u);
    }
#endif
    /* a link at the name is not followed */
#ifndef _WIN32
    ASSERT_EQ(symlink("elsewhere", d.lock.c_str()), 0);
    os::FamilyLock t;
    EXPECT_EQ(t.take(d.lock, "T", d.own("T")).err, os::Err::link);
    EXPECT_EQ(os::kind_of(d.file("elsewhere")), os::Kind::missing);
#endif
}

TEST(FamilyLock, AcrossProcessesAndAHolderThatDies)
{
    LockDir d;
    {
        OtherProgram other(d, d.lock, "T");
        ASSERT_TRUE(other.holds());
        os::FamilyLock t, u;
        EXPECT_EQ(t.take(d.lock, "T", d.own("T")).err, os::Err::busy);
        EXPECT_TRUE(os::FamilyLock::held_by_another(d.lock, "T", d.own("T")));
        ASSERT_TRUE(u.take(d.lock, "U", d.own("U")));
        /* ours keeps the other out as well */
        OtherProgram second(d, d.lock, "U");
        EXPECT_EQ(second.let_go(), 3);
        /* killed, T is free at once; the file stays for U */
        other.kill();
        ASSERT_TRUE(t.take(d.lock, "T", d.own("T")));
    }
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
    /* killed as the last holder: the empty file stays, held by nobody */
    {
        OtherProgram other(d, d.lock, "T");
        ASSERT_TRUE(other.holds());
        other.kill();
    }
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::file);
    EXPECT_FALSE(os::FamilyLock::held_by_another(d.lock, "T", d.own("T")));
    os::FamilyLock t;
    ASSERT_TRUE(t.take(d.lock, "T", d.own("T")));
    t.release();
    EXPECT_EQ(os::kind_of(d.lock), os::Kind::missing);
}

/* The offset is part of the protocol between programs (of other builds,
 * on other machines of a shared folder): pinned. */
TEST(FamilyLock, OffsetOfAKeyIsFixed)
{
    EXPECT_EQ(os::family_lock_offset("ORDERS"), 0x4a4c57b116cdull);
    EXPECT_NE(os::family_lock_offset("ORDERS"), os::family_lock_offset("ORDERT"));
}

/* A copy group lets go of hundreds of families at once: every one is
 * free after (for this process's record and for the system's locks,
 * seen through another open), and a family held apart from them stays
 * held, with the file, until its own holder lets go. */
TEST(FamilyLock, ManyLetGoTogetherAndTheOthersStayHeld)
{
    for (bool own_files : {false, true}) {
        SCOPED_TRACE(own_files ? "own lock files" : "the folder's lock file");
        os::use_own_lock_files(own_files);
        LockDir d;
        os::FamilyLock kept;
        ASSERT_TRUE(kept.take(d.lock, "KEEP", d.own("KEEP")));
        std::vector<os::FamilyLock> many(200);
        std::vector<os::FamilyLock *> group;
        for (size_t i = 0; i < many.size(); i++) {
            const std::string k = "T" + std::to_string(i);
            ASSERT_TRUE(many[i].take(d.lock, k, d.own(k)));
            group.push_back(&many[i]);
        }
        std::reverse(group.begin(), group.end());
        os::FamilyLock::release_together(group);
        for (size_t i = 0; i < many.size(); i++) {
            const std::string k = "T" + std::to_string(i);
            EXPECT_FALSE(many[i].held()) << k;
            EXPECT_FALSE(os::FamilyLock::held_by_another(d.other, k, d.own(k))) << k;
        }
        EXPECT_TRUE(kept.held());
        EXPECT_TRUE(os::FamilyLock::held_by_another(d.other, "KEEP", d.own("KEEP")));
        os::FamilyLock again;
        EXPECT_EQ(again.take(d.other, "KEEP", d.own("KEEP")).err, os::Err::busy);
        ASSERT_TRUE(again.take(d.other, "T7", d.own("T7")));
        again.release();
        kept.release();
        EXPECT_EQ(names_in(d.path), std::vector<std::string>{});
    }
    os::use_own_lock_files(false);
}
