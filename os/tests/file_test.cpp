#include "os/fault_injection.h"
#include "os/file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <ctime>

namespace {

using testsupport::TempDir;

std::string read_all(const std::string &path)
{
    os::File f;
    if (!f.open(path, os::Mode::read, os::Share::share_all))
        return "<missing>";
    uint64_t n = 0;
    f.size(&n);
    std::string s(size_t(n), '\0');
    size_t got = 0;
    f.read_some(0, s.data(), s.size(), &got);
    s.resize(got);
    return s;
}

void write_file(const std::string &path, const std::string &data)
{
    os::File f;
    ASSERT_TRUE(f.open(path, os::Mode::create_always, os::Share::exclusive));
    ASSERT_TRUE(f.write_at(0, data.data(), data.size()));
}

TEST(File, OpenModes)
{
    TempDir d;
    std::string p = d.file("a.db");
    os::File f;
    EXPECT_EQ(f.open(p, os::Mode::read, os::Share::share_all).err, os::Err::not_found);
    EXPECT_EQ(f.open(p, os::Mode::read_write, os::Share::share_all).err, os::Err::not_found);
    EXPECT_FALSE(f.is_open());
    ASSERT_TRUE(f.open(p, os::Mode::create_new, os::Share::share_all));
    ASSERT_TRUE(f.write_at(0, "hello", 5));
    f.close();
    os::File g;
    EXPECT_EQ(g.open(p, os::Mode::create_new, os::Share::share_all).err, os::Err::exists);
    ASSERT_TRUE(g.open(p, os::Mode::create_always, os::Share::share_all));
    uint64_t n = 99;
    ASSERT_TRUE(g.size(&n));
    EXPECT_EQ(n, 0u); /* create_always truncates */
    g.close();
    EXPECT_EQ(f.open(d.file("no/such/dir.db"), os::Mode::create_new, os::Share::share_all).err,
              os::Err::not_found);
}

#ifndef _WIN32
/* create_new makes its file or nothing: a name that is a FIFO or a link
 * (to nothing, or to a file) is taken, at once (no open of the FIFO that
 * waits for a writer), and nothing is made or changed through the link. */
TEST(File, CreateNewMeetsAFifoOrALink)
{
    TempDir d;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", d.file("dangling").c_str()), 0);
    write_file(d.file("target"), "kept");
    ASSERT_EQ(symlink("target", d.file("link").c_str()), 0);
    for (const char *name : {"fifo", "dangling", "link"}) {
        os::File f;
        EXPECT_EQ(f.open(d.file(name), os::Mode::create_new, os::Share::exclusive).err,
                  os::Err::exists)
            << name;
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_EQ(os::kind_of(d.file("nowhere")), os::Kind::missing);
    EXPECT_EQ(read_all(d.file("target")), "kept");
}
#endif

TEST(File, ReadWriteSizeTruncate)
{
    TempDir d;
    os::File f;
    ASSERT_TRUE(f.open(d.file("t.bin"), os::Mode::create_new, os::Share::share_all));
    ASSERT_TRUE(f.write_at(0, "0123456789", 10));
    ASSERT_TRUE(f.write_at(20, "xy", 2)); /* a hole reads back as zeros */
    uint64_t n = 0;
    ASSERT_TRUE(f.size(&n));
    EXPECT_EQ(n, 22u);
    char buf[32] = {};
    ASSERT_TRUE(f.read_at(5, buf, 5));
    EXPECT_EQ(std::string(buf, 5), "56789");
    ASSERT_TRUE(f.read_at(10, buf, 12));
    EXPECT_EQ(std::string(buf, 12), std::string(10, '\0') + "xy");
    /* read_at past the end is an error that says how much there was */
    size_t got = 0;
    os::Status st = f.read_at(18, buf, 10, &got);
    EXPECT_EQ(st.err, os::Err::io);
    EXPECT_EQ(got, 4u);
    /* read_some is not */
    ASSERT_TRUE(f.read_some(18, buf, 10, &got));
    EXPECT_EQ(got, 4u);
    ASSERT_TRUE(f.read_some(100, buf, 10, &got));
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(f.truncate(3));
    ASSERT_TRUE(f.size(&n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(f.flush());
    f.close();
    EXPECT_EQ(read_all(d.file("t.bin")), "012");
}

TEST(File, ClosedFileIsRejected)
{
    os::File f;
    char b[4];
    size_t got;
    uint64_t n;
    EXPECT_EQ(f.read_at(0, b, 4).err, os::Err::invalid);
    EXPECT_EQ(f.read_some(0, b, 4, &got).err, os::Err::invalid);
    EXPECT_EQ(f.write_at(0, b, 4).err, os::Err::invalid);
    EXPECT_EQ(f.size(&n).err, os::Err::invalid);
    EXPECT_EQ(f.truncate(0).err, os::Err::invalid);
    EXPECT_EQ(f.flush().err, os::Err::invalid);
}

TEST(File, MoveKeepsTheHandle)
{
    TempDir d;
    os::File f;
    ASSERT_TRUE(f.open(d.file("m"), os::Mode::create_new, os::Share::share_all));
    os::File g(std::move(f));
    EXPECT_FALSE(f.is_open());
    ASSERT_TRUE(g.is_open());
    EXPECT_TRUE(g.write_at(0, "ab", 2));
    os::File h;
    h = std::move(g);
    EXPECT_TRUE(h.write_at(2, "c", 1));
    h.close();
    EXPECT_EQ(read_all(d.file("m")), "abc");
}

/* Which second open succeeds while a first one is held. */
TEST(File, Sharing)
{
    TempDir d;
    std::string p = d.file("s.db");
    write_file(p, "data");
    struct Case {
        os::Share first, second;
        bool second_ok;
    } cases[] = {
        {os::Share::share_all, os::Share::share_all, true},
        {os::Share::share_all, os::Share::exclusive, false},
        {os::Share::exclusive, os::Share::share_all, false},
        {os::Share::exclusive, os::Share::exclusive, false},
    };
    for (const Case &c : cases) {
        os::File a, b;
        ASSERT_TRUE(a.open(p, os::Mode::read_write, c.first));
        os::Status st = b.open(p, os::Mode::read, c.second);
        EXPECT_EQ(bool(st), c.second_ok) << int(c.first) << "," << int(c.second);
        if (!c.second_ok) {
            EXPECT_EQ(st.err, os::Err::busy);
        }
        a.close();
        b.close();
        /* once released, an exclusive open works again */
        EXPECT_TRUE(a.open(p, os::Mode::read, os::Share::exclusive));
    }
}

TEST(File, SharedReaderAllowsRenameAndRemove)
{
    TempDir d;
    write_file(d.file("a"), "old");
    os::File r;
    ASSERT_TRUE(r.open(d.file("a"), os::Mode::read, os::Share::share_all));
    /* Another program moves the file away and deletes it under a reader. */
    EXPECT_TRUE(os::rename_replace(d.file("a"), d.file("b")));
    EXPECT_TRUE(os::remove_file(d.file("b")));
    r.close();
    EXPECT_FALSE(os::exists(d.file("a")));
    EXPECT_FALSE(os::exists(d.file("b")));
}

/* A link where a file was meant: followed by a plain open, refused by one
 * that follows none, in every mode, and what it names is left as it was. */
TEST(File, NoFollowRefusesALink)
{
    TempDir d;
    write_file(d.file("target"), "private");
#ifdef _WIN32
    /* Vista's call, looked up: the build targets XP */
    using MakeLink = BOOLEAN(WINAPI *)(LPCSTR, LPCSTR, DWORD);
    auto make_link = reinterpret_cast<MakeLink>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkA")));
    if (!make_link || !make_link(d.file("link").c_str(), "target", 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    DWORD a = GetFileAttributesA(d.file("link").c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "the link is not shown as a reparse point here";
#else
    ASSERT_EQ(symlink(d.file("target").c_str(), d.file("link").c_str()), 0);
#endif
    os::File f;
#ifndef _WIN32
    /* (Wine makes the link but does not follow it) */
    ASSERT_TRUE(f.open(d.file("link"), os::Mode::read, os::Share::share_all));
    f.close();
#endif
    for (os::Mode m : {os::Mode::read, os::Mode::read_write, os::Mode::create_always}) {
        os::Status st = f.open(d.file("link"), m, os::Share::share_all, os::Follow::no_links);
        EXPECT_EQ(st.err, os::Err::link) << int(m);
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_EQ(read_all(d.file("target")), "private");
    /* a plain file opens as ever, and create_always empties it */
    ASSERT_TRUE(f.open(d.file("target"), os::Mode::create_always, os::Share::share_all,
                       os::Follow::no_links));
    uint64_t n = 1;
    EXPECT_TRUE(f.size(&n));
    EXPECT_EQ(n, 0u);
}

TEST(Dir, MakeListRemoveRename)
{
    TempDir d;
    std::string sub = d.file("sub");
    ASSERT_TRUE(os::make_dir(sub));
    EXPECT_EQ(os::make_dir(sub).err, os::Err::exists);
    EXPECT_TRUE(os::is_dir(sub));
    EXPECT_TRUE(os::exists(sub));
    write_file(d.file("x.db"), "12345");
    EXPECT_FALSE(os::is_dir(d.file("x.db")));
    EXPECT_TRUE(os::exists(d.file("x.db")));
    std::vector<os::DirEntry> es;
    ASSERT_TRUE(os::list_dir(d.path, &es));
    ASSERT_EQ(es.size(), 2u);
    for (const auto &e : es) {
        if (e.name == "sub") {
            EXPECT_TRUE(e.is_dir);
        } else {
            EXPECT_EQ(e.name, "x.db");
            EXPECT_FALSE(e.is_dir);
            EXPECT_EQ(e.size, 5u);
        }
    }
    EXPECT_EQ(os::list_dir(d.file("none"), &es).err, os::Err::not_found);

    write_file(d.file("y.db"), "yy");
    ASSERT_TRUE(os::rename_replace(d.file("y.db"), d.file("x.db")));
    EXPECT_FALSE(os::exists(d.file("y.db")));
    EXPECT_EQ(read_all(d.file("x.db")), "yy");
    EXPECT_TRUE(os::flush_dir(d.path));
    EXPECT_FALSE(os::rename_replace(d.file("y.db"), d.file("x.db")));

    EXPECT_TRUE(os::remove_file(d.file("x.db")));
    EXPECT_TRUE(os::remove_file(d.file("x.db"))); /* missing is fine */
    EXPECT_TRUE(os::remove_dir(sub));
    EXPECT_FALSE(os::exists(sub));
    EXPECT_TRUE(os::remove_dir(sub));
    uint64_t space = 0;
    EXPECT_TRUE(os::free_space(d.path, &space));
    EXPECT_GT(space, 0u);
}

/* A symbolic link to a folder (Windows: where links are shown as reparse
 * points; Wine 8 makes them but shows no reparse point). */
bool make_dir_link(const std::string &target, const std::string &link)
{
#ifdef _WIN32
    using MakeLink = BOOLEAN(WINAPI *)(LPCSTR, LPCSTR, DWORD);
    auto make_link = reinterpret_cast<MakeLink>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateSymbolicLinkA")));
    if (!make_link || !make_link(link.c_str(), target.c_str(), 1 /* a folder */))
        return false;
    DWORD a = GetFileAttributesA(link.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return symlink(target.c_str(), link.c_str()) == 0;
#endif
}

TEST(Dir, LooksAndRemovesInTheFolderItHolds)
{
    TempDir d;
    write_file(d.file("a.db"), "table");
    std::string sub = d.sub("s");
    write_file(os::join(sub, "inner"), "x");
    os::Dir dir;
    ASSERT_TRUE(dir.open(d.path, os::Follow::no_links));
    std::vector<os::Dir::Entry> es;
    ASSERT_TRUE(dir.list(&es));
    std::sort(es.begin(), es.end(), [](auto &x, auto &y) { return x.name < y.name; });
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].name, "a.db");
    EXPECT_EQ(es[0].kind, os::Kind::file);
    EXPECT_EQ(es[1].name, "s");
    EXPECT_EQ(es[1].kind, os::Kind::dir);

    os::File f;
    ASSERT_TRUE(dir.open_file("a.db", &f));
    char b[5];
    ASSERT_TRUE(f.read_at(0, b, 5));
    EXPECT_EQ(std::string(b, 5), "table");
    f.close();
    EXPECT_EQ(dir.open_file("s", &f).err, os::Err::not_file);
    EXPECT_EQ(dir.open_file("none", &f).err, os::Err::not_found);

    os::Dir s, again;
    ASSERT_TRUE(s.open_sub(dir, "s"));
    EXPECT_EQ(s.path(), sub);
    ASSERT_TRUE(again.open(sub, os::Follow::no_links));
    os::Dir::Id id1, id2, id3;
    ASSERT_TRUE(s.id(&id1));
    ASSERT_TRUE(again.id(&id2));
    ASSERT_TRUE(dir.id(&id3));
    EXPECT_EQ(id1, id2);
    EXPECT_FALSE(id1 == id3);
    again.close();
    EXPECT_EQ(again.open_sub(dir, "a.db").err, os::Err::not_dir);
    EXPECT_EQ(again.open(d.file("a.db"), os::Follow::links).err, os::Err::not_dir);
    for (const char *bad : {"", ".", "..", "s/inner"})
        EXPECT_EQ(again.open_sub(dir, bad).err, os::Err::invalid) << bad;
    EXPECT_EQ(dir.remove_file("s/inner").err, os::Err::invalid);

    /* a folder is no file, a file no folder, and a folder with something
     * in it stays */
    EXPECT_FALSE(dir.remove_dir("a.db"));
    EXPECT_TRUE(os::exists(d.file("a.db")));
    EXPECT_FALSE(dir.remove_dir("s"));
    ASSERT_TRUE(s.remove_file("inner"));
    EXPECT_TRUE(s.remove_file("inner")); /* missing is fine */
#ifdef _WIN32
    EXPECT_EQ(dir.remove_dir("s").err, os::Err::busy); /* held, not shared for deletion */
#endif
    s.close();
    EXPECT_EQ(dir.remove_file("s").err, os::Err::not_file);
    ASSERT_TRUE(dir.remove_file("a.db"));
    ASSERT_TRUE(dir.remove_dir("s"));
    EXPECT_TRUE(dir.remove_dir("s"));
    ASSERT_TRUE(dir.list(&es));
    EXPECT_TRUE(es.empty());
}

TEST(Dir, NoLinkIsFollowed)
{
    TempDir d, outside;
    write_file(outside.file("victim"), "theirs");
    if (!make_dir_link(outside.path, d.file("dated")))
        GTEST_SKIP() << "no symbolic links to folders shown as such here";
#ifndef _WIN32
    ASSERT_EQ(symlink(outside.file("victim").c_str(), d.file("file-link").c_str()), 0);
#endif
    os::Dir dir, sub;
    ASSERT_TRUE(dir.open(d.path, os::Follow::no_links));
    std::vector<os::Dir::Entry> es;
    ASSERT_TRUE(dir.list(&es));
    for (const os::Dir::Entry &e : es)
        EXPECT_EQ(e.kind, os::Kind::link) << e.name;
    EXPECT_EQ(sub.open_sub(dir, "dated").err, os::Err::link);
    EXPECT_EQ(sub.open(d.file("dated"), os::Follow::no_links).err, os::Err::link);
    EXPECT_EQ(dir.remove_file("dated").err, os::Err::link);
    EXPECT_EQ(dir.remove_dir("dated").err, os::Err::link);
#ifndef _WIN32
    os::File f;
    EXPECT_EQ(dir.open_file("file-link", &f).err, os::Err::link);
    EXPECT_EQ(dir.remove_file("file-link").err, os::Err::link);
    EXPECT_EQ(os::kind_of(d.file("file-link")), os::Kind::link);
#endif
    EXPECT_EQ(os::kind_of(d.file("dated")), os::Kind::link);
    EXPECT_EQ(read_all(outside.file("victim")), "theirs");
    /* the folder the user named may be a link: followed when asked */
    ASSERT_TRUE(sub.open(d.file("dated"), os::Follow::links));
    ASSERT_TRUE(sub.list(&es));
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, "victim");
#ifndef _WIN32
    /* (the test folder's clean-up must not follow it either) */
    ASSERT_EQ(unlink(d.file("dated").c_str()), 0);
#else
    RemoveDirectoryA(d.file("dated").c_str());
#endif
}

/* A held folder's path cannot come to name another one: on POSIX the
 * removals go to the folder that was opened, wherever it is now; on
 * Windows the folder cannot be renamed while it is held. */
TEST(Dir, AHeldFolderSwappedForALinkIsNotFollowed)
{
    TempDir d, outside;
    std::string sub = d.sub("s");
    write_file(os::join(sub, "ours"), "1");
    write_file(outside.file("ours"), "theirs");
    os::Dir dir, s;
    ASSERT_TRUE(dir.open(d.path, os::Follow::no_links));
    ASSERT_TRUE(s.open_sub(dir, "s"));
#ifdef _WIN32
    EXPECT_FALSE(MoveFileExA(sub.c_str(), d.file("moved").c_str(), 0));
    EXPECT_TRUE(os::is_dir(sub));
    EXPECT_TRUE(s.remove_file("ours"));
    EXPECT_FALSE(os::exists(os::join(sub, "ours")));
#else
    ASSERT_EQ(rename(sub.c_str(), d.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), sub.c_str()), 0);
    EXPECT_TRUE(s.remove_file("ours"));
    EXPECT_FALSE(os::exists(d.file("moved") + "/ours"));
    EXPECT_EQ(read_all(outside.file("ours")), "theirs");
    s.close();
    EXPECT_EQ(dir.remove_dir("s").err, os::Err::link);
    EXPECT_EQ(read_all(outside.file("ours")), "theirs");
    ASSERT_EQ(unlink(sub.c_str()), 0);
#endif
}

TEST(Escape, ControlsAndTheBackslashGoBackExactly)
{
    struct Case {
        std::string text, escaped, line;
    };
    const Case cases[] = {
        {"CLIENTS.db", "CLIENTS.db", "CLIENTS.db"},
        {"a\nb.db", "a\\x0Ab.db", "a\\x0Ab.db"},
        {"x\r\ntable: EVIL.db", "x\\x0D\\x0Atable: EVIL.db", "x\\x0D\\x0Atable: EVIL.db"},
        {std::string("nul\0\x1f\x7f", 6), "nul\\x00\\x1F\\x7F", "nul\\x00\\x1F\\x7F"},
        {"D:\\Data\\x0A", "D:\\x5CData\\x5Cx0A", "D:\\Data\\x0A"},
        {"\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B \xC8\xE2\xE0\xED",
         "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B \xC8\xE2\xE0\xED",
         "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B \xC8\xE2\xE0\xED"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(os::escape_controls(c.text), c.escaped);
        EXPECT_EQ(os::escape_line(c.text), c.line);
        std::string back;
        ASSERT_TRUE(os::unescape_controls(c.escaped, &back)) << c.escaped;
        EXPECT_EQ(back, c.text);
    }
    std::string out;
    EXPECT_TRUE(os::unescape_controls("\\x0a\\x5c", &out));
    EXPECT_EQ(out, "\n\\");
    for (const char *bad : {"\\", "a\\x", "\\x0", "\\x0G", "\\n", "end\\"})
        EXPECT_FALSE(os::unescape_controls(bad, &out)) << bad;
}

/* What another program does to a folder: made with the system's own
 * calls, which the file layer does not see. */
void set_folder_old(const std::string &dir)
{
#ifdef _WIN32
    HANDLE h = CreateFileA(dir.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart -= uint64_t(60) * 10000000;
    FILETIME old = {t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
    CloseHandle(h);
#else
    struct timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
#endif
}

void other_create(const std::string &path)
{
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
#else
    ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
#endif
}

void other_remove(const std::string &path)
{
#ifdef _WIN32
    ASSERT_TRUE(DeleteFileA(path.c_str()));
#else
    ASSERT_EQ(::unlink(path.c_str()), 0);
#endif
}

void other_rename(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    ASSERT_TRUE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
#else
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
#endif
}

/* The names of one table's family; from the kept listing of the folder
 * (POSIX, and Win32 on NTFS), which must never hide a change: another
 * program's shows in the folder's times, this process's own is applied
 * to the names. */
TEST(Dir, FamilyNames)
{
    TempDir d;
    for (const char *n : {"T.DB", "t.px", "T.X02", "T.DB.pdxkeep-new", "TT.DB", "U.DB", "T"})
        write_file(d.file(n), "x");
    ASSERT_TRUE(os::make_dir(d.file("T.VAL")));
    auto family = [&] {
        std::vector<std::string> v;
        EXPECT_TRUE(os::list_family_names(d.path, "t", &v));
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<std::string>;
    const V all = {"T.DB", "T.DB.pdxkeep-new", "T.VAL", "T.X02", "t.px"};
    EXPECT_EQ(family(), all);
    /* A folder that has not changed for a while: its listing is kept. */
    set_folder_old(d.path);
    EXPECT_EQ(family(), all);
    /* another program adds and removes members */
    other_create(d.file("T.MB"));
    V more = all;
    more.push_back("T.MB");
    std::sort(more.begin(), more.end());
    EXPECT_EQ(family(), more);
    set_folder_old(d.path);
    EXPECT_EQ(family(), more);
    other_remove(d.file("T.X02"));
#ifdef _WIN32
    /* a change of case alone renames nothing under Wine */
    other_rename(d.file("t.px"), d.file("p.tmp"));
    other_rename(d.file("p.tmp"), d.file("T.PX"));
#else
    other_rename(d.file("t.px"), d.file("T.PX"));
#endif
    EXPECT_EQ(family(), (V{"T.DB", "T.DB.pdxkeep-new", "T.MB", "T.PX", "T.VAL"}));
    set_folder_old(d.path);
    EXPECT_EQ(family(), (V{"T.DB", "T.DB.pdxkeep-new", "T.MB", "T.PX", "T.VAL"}));
#ifdef _WIN32
    /* Our rename over a member in another spelling: the folder keeps the
     * spelling its file system chooses, and the names say that one, once. */
    write_file(d.file("n.tmp"), "y");
    set_folder_old(d.path);
    EXPECT_EQ(family(), (V{"T.DB", "T.DB.pdxkeep-new", "T.MB", "T.PX", "T.VAL"}));
    ASSERT_TRUE(os::rename_replace(d.file("n.tmp"), d.file("t.px")));
    {
        std::vector<std::string> listed, px;
        ASSERT_TRUE(os::list_names(d.path, &listed));
        for (const std::string &n : family())
            if (os::same_name(n, "T.PX"))
                px.push_back(n);
        ASSERT_EQ(px.size(), 1u);
        EXPECT_NE(std::find(listed.begin(), listed.end(), px[0]), listed.end()) << px[0];
    }
#endif
    /* our own creates, renames and removals */
    write_file(d.file("T.X05"), "x");
    ASSERT_TRUE(os::rename_replace(d.file("T.DB.pdxkeep-new"), d.file("T.DB")));
    ASSERT_TRUE(os::remove_file(d.file("T.MB")));
    os::LockFile lock;
    ASSERT_TRUE(lock.take(d.file("T.pdxkeep-lock")));
    V now = family();
    EXPECT_NE(std::find(now.begin(), now.end(), "T.X05"), now.end());
    EXPECT_NE(std::find(now.begin(), now.end(), "T.pdxkeep-lock"), now.end());
    EXPECT_EQ(std::find(now.begin(), now.end(), "T.DB.pdxkeep-new"), now.end());
    EXPECT_EQ(std::find(now.begin(), now.end(), "T.MB"), now.end());
    lock.release();
    now = family();
    EXPECT_EQ(std::find(now.begin(), now.end(), "T.pdxkeep-lock"), now.end());
    EXPECT_FALSE(os::exists(d.file("T.pdxkeep-lock")));
}

#ifdef _WIN32
/* The files of a group flushed together: a flush that fails anywhere
 * among them is the answer, naming its file (a handle without write
 * access is refused a flush). */
TEST(File, FlushTogetherTellsTheFileThatFailed)
{
    TempDir d;
    for (size_t bad : {size_t(0), size_t(37), size_t(63)}) {
        std::vector<os::File> files(64);
        std::vector<os::File *> all;
        for (size_t i = 0; i < files.size(); i++) {
            const std::string path = d.file("f" + std::to_string(i));
            ASSERT_TRUE(files[i].open(path, os::Mode::create_always, os::Share::exclusive));
            ASSERT_TRUE(files[i].write_at(0, "data", 4));
            if (i == bad) {
                files[i].close();
                ASSERT_TRUE(files[i].open(path, os::Mode::read, os::Share::share_all));
            }
            all.push_back(&files[i]);
        }
        os::Status st = os::flush_together(all);
        EXPECT_FALSE(st.ok()) << bad;
        EXPECT_EQ(st.path, d.file("f" + std::to_string(bad)));
        files[bad].close();
        ASSERT_TRUE(files[bad].open(d.file("f" + std::to_string(bad)), os::Mode::read_write,
                                    os::Share::exclusive));
        EXPECT_TRUE(os::flush_together(all));
    }
}
#endif

/* A lock file: one holder at a time; gone when it is let go. */
TEST(File, LockFile)
{
    TempDir d;
    os::LockFile a, b;
    ASSERT_TRUE(a.take(d.file("L")));
    EXPECT_TRUE(os::LockFile::held_by_another(d.file("L")));
    EXPECT_EQ(b.take(d.file("L")).err, os::Err::busy);
    a.release();
    EXPECT_FALSE(os::exists(d.file("L")));
    EXPECT_FALSE(os::LockFile::held_by_another(d.file("L")));
    ASSERT_TRUE(b.take(d.file("L")));
}

/* The times of an open file move with every write that changes no size,
 * and are the file's own, not its name's. */
TEST(File, TimesMoveOnEveryWrite)
{
    TempDir d;
    write_file(d.file("t"), std::string(8192, 'a'));
    os::File f, g;
    ASSERT_TRUE(f.open(d.file("t"), os::Mode::read, os::Share::share_all));
    ASSERT_TRUE(g.open(d.file("t"), os::Mode::read_write, os::Share::share_all));
    os::File::Times first, t;
    ASSERT_TRUE(f.times(&first));
    EXPECT_NE(first.modified, 0);
    EXPECT_NE(first.changed, 0);
    ASSERT_TRUE(f.times(&t));
    EXPECT_EQ(t, first) << "no change, same times";
    /* A write in place, as a program updating a record makes it, right
     * after the look: the times differ once the file system's clock has
     * moved on (at once where a look makes the next change finer, as on
     * Linux 6.13+; else within a tick, waited for here, 3 s at most). */
    os::File::Times after = first;
    for (int i = 0; i < 300 && after == first; i++) {
        char b = char('b' + i % 20);
        ASSERT_TRUE(g.write_at(4000, &b, 1));
        ASSERT_TRUE(f.times(&after));
        if (after == first) {
#ifdef _WIN32
            Sleep(10);
#else
            usleep(10000);
#endif
        }
    }
    EXPECT_NE(after, first);
    uint64_t size = 0;
    ASSERT_TRUE(f.size(&size));
    EXPECT_EQ(size, 8192u);
    os::File closed;
    EXPECT_EQ(closed.times(&t).err, os::Err::invalid);
}

/* look_at: the size and times of the file a name names, only while that
 * is the open file (what a copy's look after it read a member relies on:
 * a member renamed over, removed or turned into a link is another file,
 * whatever its size and times). */
TEST(File, LookAtANameIsOnlyThisFilesLook)
{
    TempDir d;
    write_file(d.file("t"), std::string(5000, 't'));
    write_file(d.file("u"), std::string(5000, 't'));
    os::File f, g;
    ASSERT_TRUE(f.open(d.file("t"), os::Mode::read, os::Share::share_all, os::Follow::no_links));
    os::File::Look mine, named;
    ASSERT_TRUE(f.look(&mine));
    EXPECT_EQ(mine.size, 5000u);
    ASSERT_TRUE(f.look_at(d.file("t"), &named));
    EXPECT_EQ(named, mine);
    /* written through another handle: the name's look is the new one */
    ASSERT_TRUE(g.open(d.file("t"), os::Mode::read_write, os::Share::share_all));
    ASSERT_TRUE(g.write_at(6000, "x", 1));
    ASSERT_TRUE(f.look(&mine));
    EXPECT_EQ(mine.size, 6001u);
    ASSERT_TRUE(f.look_at(d.file("t"), &named));
    EXPECT_EQ(named, mine);
    g.close();
    /* moved, the handle keeps what it knows of its file */
    os::File moved = std::move(f);
    EXPECT_FALSE(f.look_at(d.file("t"), &named));
    ASSERT_TRUE(moved.look_at(d.file("t"), &named));
    EXPECT_EQ(named, mine);
    /* another file of the same size and bytes renamed over it (where the
     * system renames over a file that is open: Windows may not) */
    const bool renamed = bool(os::rename_replace(d.file("u"), d.file("t")));
#ifndef _WIN32
    ASSERT_TRUE(renamed);
#endif
    if (renamed)
        EXPECT_FALSE(moved.look_at(d.file("t"), &named));
    EXPECT_FALSE(moved.look_at(d.file("missing"), &named));
    /* a file opened from a held folder knows which file it is too */
    os::Dir dir;
    ASSERT_TRUE(dir.open(d.path, os::Follow::no_links));
    ASSERT_TRUE(dir.open_file("t", &g));
    EXPECT_TRUE(g.look_at(d.file("t"), &named));
    ASSERT_TRUE(g.look(&mine));
    EXPECT_EQ(named, mine);
#ifndef _WIN32
    /* a link to the open file is not the file */
    ASSERT_EQ(symlink(d.file("t").c_str(), d.file("l").c_str()), 0);
    EXPECT_FALSE(g.look_at(d.file("l"), &named));
    /* the open's own look: the file as it was opened, whatever came after;
     * none for a file that the open emptied */
    os::File::Look opened;
    ASSERT_TRUE(g.opened_look(&opened));
    EXPECT_EQ(opened, mine);
    os::File w;
    ASSERT_TRUE(w.open(d.file("t"), os::Mode::read_write, os::Share::share_all));
    ASSERT_TRUE(w.write_at(9000, "y", 1));
    ASSERT_TRUE(g.opened_look(&opened));
    EXPECT_EQ(opened, mine);
    ASSERT_TRUE(g.look(&named));
    EXPECT_EQ(named.size, 9001u);
    w.close();
    g.close();
    moved.close();
    ASSERT_TRUE(w.open(d.file("t"), os::Mode::create_always, os::Share::exclusive));
    EXPECT_FALSE(w.opened_look(&opened));
    w.close();
    EXPECT_FALSE(w.opened_look(&opened));
#endif
}

#ifndef _WIN32
/* Attributes are taken from the file itself, never through a link: the
 * owner and mode of what a link in the destination names stay out of a
 * copy; a fresh file takes the open source's permission bits. */
TEST(File, AttributesOfTheFileItselfNeverThroughALink)
{
    TempDir d;
    write_file(d.file("private"), "p");
    write_file(d.file("older"), "o");
    ASSERT_EQ(chmod(d.file("private").c_str(), 0600), 0);
    ASSERT_EQ(chmod(d.file("older").c_str(), 0640), 0);
    ASSERT_EQ(symlink(d.file("private").c_str(), d.file("link").c_str()), 0);
    auto mode_of = [](const std::string &p) {
        struct stat sb;
        return stat(p.c_str(), &sb) == 0 ? unsigned(sb.st_mode & 07777) : 0u;
    };
    os::File n;
    ASSERT_TRUE(n.open(d.file("new"), os::Mode::create_new, os::Share::exclusive));
    ASSERT_EQ(chmod(d.file("new").c_str(), 0666), 0);
    EXPECT_EQ(n.keep_attributes_of(d.file("link")).err, os::Err::link);
    EXPECT_EQ(mode_of(d.file("new")), 0666u) << "nothing taken through the link";
    ASSERT_TRUE(n.keep_attributes_of(d.file("older")));
    EXPECT_EQ(mode_of(d.file("new")), 0640u);
    os::File src;
    ASSERT_TRUE(src.open(d.file("private"), os::Mode::read, os::Share::share_all));
    ASSERT_TRUE(n.keep_mode_of(src));
    EXPECT_EQ(mode_of(d.file("new")), 0600u);
    /* set-id bits of a source are not carried over */
    ASSERT_EQ(chmod(d.file("private").c_str(), 04755), 0);
    ASSERT_TRUE(n.keep_mode_of(src));
    EXPECT_EQ(mode_of(d.file("new")), 0755u);
}
#endif

TEST(File, CopyDataAndSameFile)
{
    TempDir d;
    std::string big(3 * os::copy_chunk + 123, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7 + i / 4096);
    write_file(d.file("src"), big);
    os::File src, dst;
    ASSERT_TRUE(src.open(d.file("src"), os::Mode::read, os::Share::share_all));
    ASSERT_TRUE(dst.open(d.file("dst"), os::Mode::create_new, os::Share::exclusive));
    uint64_t copied = 0;
    ASSERT_TRUE(os::copy_data(src, 0, dst, 0, big.size(), &copied));
    EXPECT_EQ(copied, big.size());
    /* asking for more than there is copies what there is */
    ASSERT_TRUE(os::copy_data(src, big.size() - 10, dst, big.size(), 100, &copied));
    EXPECT_EQ(copied, 10u);
    dst.start_flush();
    ASSERT_TRUE(dst.flush());
    dst.close();
    EXPECT_EQ(read_all(d.file("dst")), big + big.substr(big.size() - 10));

    /* Through this process: every piece seen in order, before it is
     * written, and together exactly the bytes copied. */
    ASSERT_TRUE(dst.open(d.file("seen"), os::Mode::create_new, os::Share::exclusive));
    struct Seen {
        std::string bytes;
        size_t pieces = 0;
    } seen;
    const os::CopySeen sink{[](void *ctx, const void *p, size_t n) {
                                Seen *s = static_cast<Seen *>(ctx);
                                s->bytes.append(static_cast<const char *>(p), n);
                                s->pieces++;
                            },
                            &seen};
    ASSERT_TRUE(os::copy_data(src, 5, dst, 0, big.size(), &copied, &sink));
    EXPECT_EQ(copied, big.size() - 5);
    EXPECT_EQ(seen.pieces, 4u);
    dst.close();
    EXPECT_EQ(seen.bytes, big.substr(5));
    EXPECT_EQ(read_all(d.file("seen")), big.substr(5));

    EXPECT_TRUE(os::same_file(d.file("src"), d.file("src")));
    EXPECT_TRUE(os::same_file(d.path, d.path + os::preferred_separator()));
    EXPECT_FALSE(os::same_file(d.file("src"), d.file("dst")));
    EXPECT_FALSE(os::same_file(d.file("src"), d.file("missing")));

    ASSERT_TRUE(os::make_dir(d.file("sub")));
    std::vector<std::string> names;
    ASSERT_TRUE(os::list_file_names(d.path, &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dst", "seen", "src"}));
}

TEST(Env, ExecutableDirAndVariables)
{
    std::string dir = os::executable_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(os::is_separator(dir.back()));
    EXPECT_TRUE(os::is_dir(dir));
    EXPECT_EQ(os::get_env("PDXKEEP_SURELY_UNSET_VARIABLE"), "");
}

/* Two spellings of one name fold to the same key, as the file system
 * compares them; Cyrillic letters too, or a table's members in another
 * case would be left out of its family. */
TEST(Path, FoldName)
{
    EXPECT_EQ(os::fold_name("Orders.x0a"), "ORDERS.X0A");
    EXPECT_EQ(os::fold_name(""), "");
#ifdef _WIN32
    /* клиенты -> КЛИЕНТЫ in code page 1251, the ANSI code page here */
    if (GetACP() == 1251) {
        EXPECT_EQ(os::fold_name("\xEA\xEB\xE8\xE5\xED\xF2\xFB.db"),
                  "\xCA\xCB\xC8\xC5\xCD\xD2\xDB.DB");
    }
#else
    /* клиенты, ёж -> КЛИЕНТЫ, ЁЖ in UTF-8 */
    EXPECT_EQ(os::fold_name("\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B"),
              "\xD0\x9A\xD0\x9B\xD0\x98\xD0\x95\xD0\x9D\xD0\xA2\xD0\xAB");
    EXPECT_EQ(os::fold_name("\xD1\x91\xD0\xB6"), "\xD0\x81\xD0\x96");
#endif
}

TEST(Path, Helpers)
{
    char s = os::preferred_separator();
    std::string S(1, s);
    EXPECT_EQ(os::join("", "a.db"), "a.db");
    EXPECT_EQ(os::join("dir", "a.db"), "dir" + S + "a.db");
    EXPECT_EQ(os::join("dir" + S, "a.db"), "dir" + S + "a.db");
    EXPECT_EQ(os::dir_part("a.db"), "");
    EXPECT_EQ(os::dir_part("d/e/a.db"), "d/e/");
    EXPECT_EQ(os::file_part("d/e/a.db"), "a.db");
    EXPECT_EQ(os::file_part("d/e/"), "");
    EXPECT_EQ(os::file_part("a.db"), "a.db");
#ifdef _WIN32
    EXPECT_EQ(os::dir_part("C:\\x\\a.db"), "C:\\x\\");
    EXPECT_EQ(os::file_part("C:\\x/a.db"), "a.db");
#endif
    os::Status st{os::Err::disk_full, 112, "x.db"};
    EXPECT_EQ(os::describe(st, "write"), "write x.db: disk full (system error 112)");
}

TEST(Path, Win32LongForm)
{
    struct Case {
        const char *path, *cwd, *want;
    } cases[] = {
        {"C:\\a\\b.db", "", "\\\\?\\C:\\a\\b.db"},
        {"C:/a/b.db", "", "\\\\?\\C:\\a\\b.db"},
        {"C:\\a\\\\b.db", "", "\\\\?\\C:\\a\\b.db"},   /* doubled backslash */
        {"C:\\a\\.\\x\\..\\b.db", "", "\\\\?\\C:\\a\\b.db"},
        {"C:\\a\\", "", "\\\\?\\C:\\a\\"},
        {"C:\\", "", "\\\\?\\C:\\"},
        {"rel\\b.db", "D:\\work", "\\\\?\\D:\\work\\rel\\b.db"},
        {"..\\b.db", "D:\\work\\x", "\\\\?\\D:\\work\\b.db"},
        {"\\top\\b.db", "E:\\w", "\\\\?\\E:\\top\\b.db"},
        {"\\\\srv\\share\\d\\\\b.db", "", "\\\\?\\UNC\\srv\\share\\d\\b.db"},
        {"\\\\?\\C:\\keep\\as\\is", "", "\\\\?\\C:\\keep\\as\\is"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(os::win32_long_path(c.path, c.cwd), c.want) << c.path;
}

#ifdef _WIN32
/* Beyond 260 characters, with a doubled backslash on the way. */
TEST(File, LongPathsOnWindows)
{
    TempDir d;
    std::string dir = d.path;
    while (dir.size() < 300) {
        dir = os::join(dir, std::string(40, 'L'));
        ASSERT_TRUE(os::make_dir(dir)) << dir.size();
    }
    std::string p = dir + "\\\\table.db";
    ASSERT_GT(p.size(), 300u);
    write_file(p, "long");
    EXPECT_EQ(read_all(p), "long");
    EXPECT_TRUE(os::exists(p));
    EXPECT_TRUE(os::is_dir(dir + "\\"));
    std::vector<os::DirEntry> es;
    ASSERT_TRUE(os::list_dir(dir + "\\", &es));
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, "table.db");
    ASSERT_TRUE(os::rename_replace(p, os::join(dir, "other.db")));
    EXPECT_EQ(read_all(os::join(dir, "other.db")), "long");
    uint64_t space = 0;
    EXPECT_TRUE(os::free_space(dir, &space));
    EXPECT_TRUE(os::remove_file(os::join(dir, "other.db")));
    /* clean the chain of folders from the inside out */
    while (dir.size() > d.path.size()) {
        EXPECT_TRUE(os::remove_dir(dir)) << dir;
        EXPECT_FALSE(os::exists(dir));
        dir = dir.substr(0, dir.size() - 41);
    }
}

TEST(File, ShortDoubledBackslash)
{
    TempDir d;
    std::string p = d.path + "\\\\short.db";
    write_file(p, "s");
    EXPECT_EQ(read_all(d.file("short.db")), "s");
}
#endif

/* ---- fault injection -------------------------------------------------- */

struct FaultOff {
    ~FaultOff() { os::inject_fault(0, os::Fault::none); }
};

TEST(Fault, CountsEveryDiskOperation)
{
    FaultOff off;
    TempDir d;
    os::inject_fault(0, os::Fault::none);
    EXPECT_EQ(os::fault_counter(), 0u);
    os::File f;
    ASSERT_TRUE(f.open(d.file("c"), os::Mode::create_new, os::Share::share_all)); /* 1 */
    ASSERT_TRUE(f.write_at(0, "abc", 3));                                          /* 2 */
    char b[3];
    ASSERT_TRUE(f.read_at(0, b, 3));                                                /* 3 */
    ASSERT_TRUE(f.truncate(2));                                                     /* 4 */
    ASSERT_TRUE(f.flush());                                                         /* 5 */
    f.close();
    ASSERT_TRUE(os::rename_replace(d.file("c"), d.file("e")));                      /* 6 */
    ASSERT_TRUE(os::make_dir(d.file("sub")));                                       /* 7 */
    ASSERT_TRUE(os::remove_file(d.file("e")));                                      /* 8 */
    EXPECT_EQ(os::fault_counter(), 8u);
    write_file(d.file("sub/f"), "f");                                               /* 9, 10 */
    os::Dir dir, sub;
    ASSERT_TRUE(dir.open(d.path, os::Follow::no_links));                            /* 11 */
    ASSERT_TRUE(sub.open_sub(dir, "sub"));                                          /* 12 */
    std::vector<os::Dir::Entry> es;
    ASSERT_TRUE(sub.list(&es));                                                     /* 13 */
    ASSERT_TRUE(sub.open_file("f", &f));                                            /* 14 */
    f.close();
    ASSERT_TRUE(sub.remove_file("f"));                                              /* 15 */
    sub.close();
    ASSERT_TRUE(dir.remove_dir("sub"));                                             /* 16 */
    EXPECT_EQ(os::fault_counter(), 16u);
}

TEST(Fault, NthOperationFailsOnce)
{
    FaultOff off;
    TempDir d;
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        os::Err want = kind == os::Fault::io_error ? os::Err::io : os::Err::disk_full;
        os::File f;
        ASSERT_TRUE(f.open(d.file("w"), os::Mode::create_always, os::Share::share_all));
        os::inject_fault(2, kind);
        EXPECT_TRUE(f.write_at(0, "a", 1));
        os::Status st = f.write_at(1, "b", 1);
        EXPECT_EQ(st.err, want);
        EXPECT_EQ(st.path, d.file("w"));
        EXPECT_TRUE(f.write_at(2, "c", 1)); /* only the n-th */
        EXPECT_EQ(os::fault_counter(), 3u);
        uint64_t n = 0;
        f.size(&n);
        EXPECT_EQ(n, 3u); /* the failed write wrote nothing */
        os::inject_fault(0, os::Fault::none);
    }
    /* An injected failure of open, rename and mkdir does nothing. */
    os::inject_fault(1, os::Fault::io_error);
    os::File g;
    EXPECT_FALSE(g.open(d.file("new"), os::Mode::create_new, os::Share::share_all));
    EXPECT_FALSE(os::exists(d.file("new")));
    os::inject_fault(1, os::Fault::disk_full);
    EXPECT_EQ(os::make_dir(d.file("dir")).err, os::Err::disk_full);
    EXPECT_FALSE(os::exists(d.file("dir")));
}

/* A copy of several pieces whose bytes are handed on as the copy holds
 * them (a digest's): every piece is one counted read and one write, and
 * on Linux one counted read more, its read-back (made on a helper thread,
 * counted where it stands); a failure at any of them stops the copy with
 * that failure, and what was handed on by then is the start of the copy,
 * in order, never a byte that was not written. */
TEST(Fault, CopyDataWithItsBytesHandedOnFailsAtEveryStep)
{
    FaultOff off;
    TempDir d;
    std::string big(3 * os::copy_chunk + 123, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 13 + i / 977);
    write_file(d.file("src"), big);
    os::File src;
    ASSERT_TRUE(src.open(d.file("src"), os::Mode::read, os::Share::share_all));
    std::string seen;
    const os::CopySeen sink{[](void *ctx, const void *p, size_t n) {
                                static_cast<std::string *>(ctx)->append(
                                    static_cast<const char *>(p), n);
                            },
                            &seen};
#ifdef __linux__
    const uint64_t per_piece = 3;
#else
    const uint64_t per_piece = 2;
#endif
    bool completed = false;
    for (uint64_t n = 1; n < 100 && !completed; n++) {
        os::File dst;
        ASSERT_TRUE(dst.open(d.file("dst"), os::Mode::create_always, os::Share::exclusive));
        seen.clear();
        uint64_t copied = 0;
        os::inject_fault(n, os::Fault::io_error);
        os::Status st = os::copy_data(src, 0, dst, 0, big.size(), &copied, &sink);
        const uint64_t ops = os::fault_counter();
        os::inject_fault(0, os::Fault::none);
        completed = ops < n;
        if (completed) {
            ASSERT_TRUE(st) << n;
            EXPECT_EQ(ops, 4 * per_piece);
            EXPECT_EQ(seen, big);
        } else {
            EXPECT_EQ(st.err, os::Err::io) << n;
            EXPECT_EQ(ops, n) << "stopped at the failure";
            EXPECT_LE(seen.size(), copied) << n;
            EXPECT_EQ(seen, big.substr(0, seen.size())) << n;
        }
    }
    EXPECT_TRUE(completed);
}

/* A file replaced whole: a failure at any step (the temporary's open,
 * write, flush, the rename) leaves the old text and no temporary; one of
 * the folder's flush after the rename is said with the new text there. */
TEST(ReplaceFileContents, EveryFailureLeavesTheOldTextAndNoTemporary)
{
    FaultOff off;
    TempDir d;
    const std::string p = d.file("manifest.txt");
    ASSERT_TRUE(os::replace_file_contents(p, "old"));
    EXPECT_EQ(read_all(p), "old");
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        os::inject_fault(n, os::Fault::io_error);
        os::Status st = os::replace_file_contents(p, "new text");
        os::inject_fault(0, os::Fault::none);
        EXPECT_FALSE(os::exists(p + ".tmp"));
        if (st) {
            EXPECT_EQ(read_all(p), "new text");
            EXPECT_GE(n, 4u);   /* open, write, flush, rename */
            break;
        }
        /* Only the folder's flush comes after the rename: then the new
         * text is there, but the failure is still said. */
        if (st.path == p || st.path == p + ".tmp")
            EXPECT_EQ(read_all(p), "old");
        else
            EXPECT_EQ(read_all(p), "new text") << st.path;
        ASSERT_LT(n, 10u);
    }
}

TEST(FaultDeathTest, KillEndsTheProcessThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir d("pdxkeep-os-kill-test");
    std::string p = d.file("k");
    EXPECT_EXIT(
        {
            os::File f;
            f.open(p, os::Mode::create_new, os::Share::share_all);
            os::inject_fault(2, os::Fault::kill);
            f.write_at(0, "first", 5);  /* 1 */
            f.write_at(5, "second", 6); /* 2: the process ends here */
            std::exit(0);
        },
        ::testing::ExitedWithCode(86), "");
    EXPECT_EQ(read_all(p), "first");
}

#ifndef _WIN32
/* ---- the power cut ------------------------------------------------------ */

/* The folder as "name=bytes " for each plain file, in the order of names. */
std::string folder_text(const std::string &dir)
{
    std::vector<std::string> names;
    EXPECT_TRUE(os::list_file_names(dir, &names));
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string &n : names)
        s += n + "=" + read_all(os::join(dir, n)) + " ";
    return s;
}

void put(const std::string &path, const std::string &bytes, bool flush)
{
    os::File f;
    ASSERT_TRUE(f.open(path, os::Mode::create_always, os::Share::exclusive));
    ASSERT_TRUE(f.write_at(0, bytes.data(), bytes.size()));
    if (flush) {
        ASSERT_TRUE(f.flush());
    }
}

/* One folder through each kind of change, flushed or not, and what each
 * state of the model keeps of it. */
TEST(PowerCut, KeepsWhatTheFlushesMadeDurable)
{
    FaultOff off;
    const std::string torn_u = std::string(512, 'u') + std::string(512, '\0');
    const std::string torn_rest_u = std::string(512, '\0') + std::string(512, 'u');
    const struct {
        os::PowerCut how;
        std::string want;
    } cases[] = {
        {os::PowerCut::lost, "a=durable f=flushed gone=x u= "},
        {os::PowerCut::kept, "a=renamed f=flushed n=named u= "},
        /* changed names a, gone, n: a and n reached the disk, gone did not */
        {os::PowerCut::torn, "a=renamed f=flushed gone=x n=named u=" + torn_u + " "},
        {os::PowerCut::torn_rest, "a=durable f=flushed u=" + torn_rest_u + " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.how));
        TempDir d;
        put(d.file("a"), "durable", false); /* there before: durable */
        put(d.file("gone"), "x", false);
        os::inject_fault(0, os::Fault::none);
        os::inject_power_cut(0, {d.path});
        put(d.file("f"), "flushed", true);          /* data and name flushed */
        put(d.file("u"), std::string(1024, 'u'), false); /* name only */
        ASSERT_TRUE(os::flush_dir(d.path));
        put(d.file("n"), "named", true);            /* data only */
        put(d.file("a.new"), "renamed", true);      /* renamed over a, unflushed */
        ASSERT_TRUE(os::rename_replace(d.file("a.new"), d.file("a")));
        ASSERT_TRUE(os::remove_file(d.file("gone")));
        os::power_cut_now();
        EXPECT_FALSE(os::remove_file(d.file("f"))) << "no disk while the power is gone";
        ASSERT_TRUE(os::power_back(c.how));
        EXPECT_EQ(folder_text(d.path), c.want);
    }
}

/* A flush that failed covered nothing, and a later one that succeeds does
 * not make up for it: only what changed again since counts. */
TEST(PowerCut, WhatAFailedFlushCoveredStaysUndurable)
{
    FaultOff off;
    {
        TempDir d;
        os::inject_fault_on(d.path, 1, os::Fault::io_error); /* the folder's first flush */
        os::inject_power_cut(0, {d.path});
        put(d.file("b"), "b", true);
        EXPECT_EQ(os::flush_dir(d.path).err, os::Err::io);
        EXPECT_TRUE(os::flush_dir(d.path));
        put(d.file("c"), "c", true);
        EXPECT_TRUE(os::flush_dir(d.path));
        os::power_cut_now();
        ASSERT_TRUE(os::power_back(os::PowerCut::lost));
        EXPECT_EQ(folder_text(d.path), "c=c ");
    }
    {
        TempDir d;
        put(d.file("x"), "zero", false);
        os::inject_fault_on("/x", 3, os::Fault::io_error); /* open, write, then the flush */
        os::inject_power_cut(0, {d.path});
        os::File f;
        ASSERT_TRUE(f.open(d.file("x"), os::Mode::read_write, os::Share::exclusive));
        ASSERT_TRUE(f.write_at(0, "one", 3));
        EXPECT_EQ(f.flush().err, os::Err::io);
        EXPECT_TRUE(f.flush());
        f.close();
        os::power_cut_now();
        ASSERT_TRUE(os::power_back(os::PowerCut::lost));
        EXPECT_EQ(folder_text(d.path), "x=zero ");
    }
    /* Without a cut nothing changes. */
    TempDir d;
    os::inject_power_cut(0, {d.path});
    put(d.file("y"), "y", false);
    EXPECT_FALSE(os::power_back(os::PowerCut::lost));
    EXPECT_EQ(folder_text(d.path), "y=y ");
}
#endif

} // namespace
