/* Fixtures for the engine tests: temporary folders, small tables, a
 * catalogue file, and an engine session per test. */
#ifndef PDXKEEP_ENGINE_TESTS_HELPERS_H
#define PDXKEEP_ENGINE_TESTS_HELPERS_H

#include "engine/dbi.h"
#include "engine/replace.h"
#include "os/file.h"
#include "paradox/table.h"
#include "tests/support/temp_dir.h"
#include "tests/support/shared_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testutil {

inline void set_env(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

using testsupport::process_id;
using testsupport::remove_tree;
using testsupport::TempDir;

inline void write_file(const std::string &path, const std::string &data)
{
    os::File f;
    ASSERT_TRUE(f.open(path, os::Mode::create_always, os::Share::share_all)) << path;
    ASSERT_TRUE(f.write_at(0, data.data(), data.size()));
}

inline std::string read_file(const std::string &path)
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

/* The first bytes of a .DB header (docs/format.md, "The .DB header"):
 * record size, header size 0x800, file type, block size, records, blocks,
 * fields, key fields, version byte 12 and the 4.x+ code page. */
inline std::string db_header(uint8_t file_type = 2, uint32_t records = 3, uint16_t fields = 2,
                             uint16_t key_fields = 0)
{
    std::string h(0x800, '\0');
    auto u16 = [&](size_t off, uint16_t v) {
        h[off] = char(v & 0xFF);
        h[off + 1] = char(v >> 8);
    };
    u16(0x00, 14);              /* record size */
    u16(0x02, 0x800);           /* header size */
    h[0x04] = char(file_type);
    h[0x05] = 2;                /* 2 KiB blocks */
    u16(0x06, uint16_t(records));
    u16(0x0A, 1);
    u16(0x0C, 1);
    u16(0x21, fields);
    u16(0x23, key_fields);
    h[0x39] = 12;
    u16(0x6A, 1251);
    h[0x78] = 1;                /* field 1: alpha, 10 bytes */
    h[0x79] = 10;
    h[0x7A] = 4;                /* field 2: long integer, 4 bytes */
    h[0x7B] = 4;
    return h;
}

/* A table: its .DB (header + one block of `fill`) and other members. */
inline void write_table(const std::string &dir, const std::string &base,
                        const std::vector<std::string> &exts, char fill = 'a')
{
    for (const std::string &ext : exts) {
        std::string path = os::join(dir, base + "." + ext);
        if (os::upper_ascii(ext) == "DB")
            write_file(path, db_header() + std::string(2048, fill));
        else
            write_file(path, ext + ":" + std::string(100 + ext.size(), fill));
    }
}

inline std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<os::DirEntry> es;
    os::list_dir(dir, &es);
    std::vector<std::string> out;
    for (const auto &e : es)
        out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

/* The files of a folder, name to bytes; and the folder put back to one. */
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::string &dir)
{
    Snapshot s;
    std::vector<os::DirEntry> es;
    os::list_dir(dir, &es);
    for (const auto &e : es)
        if (!e.is_dir)
            s[e.name] = read_file(os::join(dir, e.name));
    return s;
}

inline void restore(const std::string &dir, const Snapshot &s)
{
    for (const auto &[name, bytes] : snapshot(dir))
        os::remove_file(os::join(dir, name));
    for (const auto &[name, bytes] : s)
        write_file(os::join(dir, name), bytes);
}

/* What the engine does when it next opens the folder: every family of
 * it put right; false, with each problem a failure of the test, when one
 * could not be. */
inline bool recovered(const std::string &dir)
{
    engine::FolderRecovery r = engine::recover_folder_families(dir);
    for (const auto &p : r.problems)
        ADD_FAILURE() << p.text;
    return r.listing.ok() && r.problems.empty();
}

/* Whether the table whose .DB is db passes every check; its error is a
 * failure of the test. */
inline bool verifies(const std::string &db)
{
    paradox::Table t;
    auto e = t.open(db);
    if (!e)
        e = t.verify();
    if (e)
        ADD_FAILURE() << e->message();
    return !e;
}

/* An engine session with a catalogue of the given text. */
struct Session : TempDir {
    explicit Session(const std::string &catalogue = "")
    {
        write_file(file("aliases.ini"), catalogue);
        set_env("PDXKEEP_ALIASES", file("aliases.ini"));
        EXPECT_EQ(DbiInitFn(DBIINTFVER, nullptr), DBIERR_NONE);
    }
    ~Session() { DbiExit(); }
    std::string last_error() const
    {
        char buf[512];
        DbiGetLastErrorText(buf, sizeof buf);
        return buf;
    }
};

/* A session with one STANDARD alias DATA over the folder `data` and an
 * open database on it. */
struct DbSession : Session {
    std::string data;
    hDBIDb db = 0;
    DbSession() : Session("")
    {
        data = sub("data");
        write_file(file("aliases.ini"), "[DATA]\nTYPE=STANDARD\nPATH=" + data + "\n");
        EXPECT_EQ(DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &db),
                  DBIERR_NONE);
    }
};

} // namespace testutil

#endif
