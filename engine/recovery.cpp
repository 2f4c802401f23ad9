/*
 * engine/recovery.cpp - putting a folder right before the engine uses it:
 * the journal of a pack's swap (layout and the reasons for its constants in
 * swap_journal.h), completing an unfinished swap, and removing what a pack
 * left behind before it reached its journal.
 */
#include "engine/recovery.h"
#include "engine/swap_journal.h"
#include "paradox/family.h"
#include "paradox/pack.h"

#include <array>
#include <cstring>

namespace engine {

static const uint8_t journal_magic[8] = {'P', 'K', 'J', '1', 0x0D, 0x0A, 0x1A, 0x0A};
static const size_t journal_head = 16;

std::string temp_name_for(const std::string &member_name) { return member_name + temp_suffix; }

std::string journal_name_for(const std::string &table_base) { return table_base + journal_suffix; }

bool is_plain_file_name(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == ':')
            return false;
    return true;
}

static std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

bool is_pack_rename(const std::string &table_base, const SwapRename &r)
{
    if (!is_plain_file_name(r.final_name) || r.temp_name != temp_name_for(r.final_name))
        return false;
    size_t dot = r.final_name.rfind('.');
    if (dot == std::string::npos || upper(r.final_name.substr(0, dot)) != upper(table_base))
        return false;
    std::optional<paradox::MemberKind> k = paradox::member_kind(r.final_name.substr(dot + 1));
    return k && paradox::pack_rewrites(*k);
}

static const std::array<uint32_t, 256> &crc_table()
{
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> r{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            r[i] = c;
        }
        return r;
    }();
    return t;
}

uint32_t crc32_ieee(const uint8_t *p, size_t n, uint32_t crc)
{
    const auto &t = crc_table();
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
static void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}
using paradox::fmt::le16;
using paradox::fmt::le32;

std::vector<uint8_t> encode_journal(const std::vector<SwapRename> &renames)
{
    std::vector<uint8_t> body;
    for (const SwapRename &r : renames) {
        body.push_back(uint8_t(r.temp_name.size()));
        body.insert(body.end(), r.temp_name.begin(), r.temp_name.end());
        body.push_back(uint8_t(r.final_name.size()));
        body.insert(body.end(), r.final_name.begin(), r.final_name.end());
    }
    std::vector<uint8_t> out(journal_magic, journal_magic + 8);
    put16(out, journal_version);
    put16(out, uint16_t(renames.size()));
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32_ieee(out.data(), out.size()));
    return out;
}

bool decode_journal(const std::vector<uint8_t> &bytes, std::vector<SwapRename> *renames)
{
    renames->clear();
    if (bytes.size() < journal_head + 4 || bytes.size() > journal_max_size)
        return false;
    const uint8_t *p = bytes.data();
    if (std::memcmp(p, journal_magic, 8) != 0 || le16(p + 8) != journal_version)
        return false;
    size_t count = le16(p + 10);
    size_t body = le32(p + 12);
    if (count < 1 || count > journal_max_renames || body != bytes.size() - journal_head - 4)
        return false;
    if (le32(p + journal_head + body) != crc32_ieee(p, journal_head + body))
        return false;
    size_t at = journal_head, end = journal_head + body;
    auto take_name = [&](std::string *out) {
        if (at >= end)
            return false;
        size_t n = p[at++];
        if (n > end - at)
            return false;
        out->assign(reinterpret_cast<const char *>(p + at), n);
        at += n;
        return is_plain_file_name(*out);
    };
    for (size_t i = 0; i < count; i++) {
        SwapRename r;
        if (!take_name(&r.temp_name) || !take_name(&r.final_name))
            return false;
        renames->push_back(std::move(r));
    }
    if (at != end) {
        renames->clear();
        return false;
    }
    return true;
}

os::Status write_journal(const std::string &dir, const std::string &table_base,
                         const std::vector<SwapRename> &renames)
{
    if (renames.empty() || renames.size() > journal_max_renames)
        return {os::Err::invalid, 0, dir};
    for (const SwapRename &r : renames)
        if (!is_pack_rename(table_base, r))
            return {os::Err::invalid, 0, r.final_name};
    std::vector<uint8_t> bytes = encode_journal(renames);
    std::string tmp = os::join(dir, table_base + journal_tmp_suffix);
    std::string final_path = os::join(dir, journal_name_for(table_base));
    {
        os::File f;
        if (os::Status st = f.open(tmp, os::Mode::create_always, os::Share::exclusive); !st)
            return st;
        os::Status st = f.write_at(0, bytes.data(), bytes.size());
        if (st)
            st = f.flush();
        f.close();
        if (!st) {
            os::remove_file(tmp);
            return st;
        }
    }
    if (os::Status st = os::rename_replace(tmp, final_path); !st) {
        os::remove_file(tmp);
        return st;
    }
    return os::flush_dir(dir);
}

JournalState read_journal(const std::string &path, std::vector<SwapRename> *renames,
                          os::Status *io)
{
    renames->clear();
    os::File f;
    os::Status st = f.open(path, os::Mode::read, os::Share::share_all);
    if (io)
        *io = st;
    if (!st)
        return st.err == os::Err::not_found ? JournalState::missing : JournalState::unreadable;
    uint64_t size = 0;
    if (st = f.size(&size); !st) {
        if (io)
            *io = st;
        return JournalState::unreadable;
    }
    if (size > journal_max_size)
        return JournalState::damaged;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (st = f.read_at(0, bytes.data(), bytes.size()); !st) {
        if (io)
            *io = st;
        return JournalState::unreadable;
    }
    return decode_journal(bytes, renames) ? JournalState::valid : JournalState::damaged;
}

os::Status complete_swap(const std::string &dir, const std::string &journal_name,
                         const std::vector<SwapRename> &renames)
{
    for (const SwapRename &r : renames) {
        std::string from = os::join(dir, r.temp_name);
        /* Nobody removes the temporaries of a table that has a journal, so
         * a temporary that is gone has been renamed into place already. */
        if (!os::exists(from))
            continue;
        if (os::Status st = os::rename_replace(from, os::join(dir, r.final_name)); !st)
            return st;
    }
    if (os::Status st = os::flush_dir(dir); !st)
        return st;
    if (os::Status st = os::remove_file(os::join(dir, journal_name)); !st)
        return st;
    return os::flush_dir(dir);
}

} // namespace engine

/* ---- recovery --------------------------------------------------------- */

namespace engine {

static bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* The table a temporary belongs to: "Customer.X02.pdxkeep-new" and
 * "Customer.pdxkeep-journal.tmp" both give "Customer". */
static std::string table_of_temp(const std::string &name)
{
    if (ends_with(name, journal_tmp_suffix))
        return name.substr(0, name.size() - std::strlen(journal_tmp_suffix));
    std::string member = name.substr(0, name.size() - std::strlen(temp_suffix));
    size_t dot = member.rfind('.');
    return dot == std::string::npos ? member : member.substr(0, dot);
}

static void problem(RecoveryReport &rep, const os::Status &st, std::string text)
{
    if (rep.problems.empty())
        rep.first_failure = st.ok() ? os::Status{os::Err::io, 0, text} : st;
    rep.problems.push_back(std::move(text));
}

RecoveryReport recover_swaps(const std::string &dir)
{
    RecoveryReport rep;
    /* Names only: this runs before every open and copy, and a stat of
     * each entry of a folder of thousands of files would dominate. */
    std::vector<std::string> names, journals, temps;
    const std::string where = dir.empty() ? std::string(".") : dir;
    if (os::Status st = os::list_file_names(where, &names); !st) {
        problem(rep, st, os::describe(st, "list"));
        return rep;
    }
    for (const std::string &name : names) {
        if (ends_with(name, journal_suffix))
            journals.push_back(name);
        else if (ends_with(name, journal_tmp_suffix) || ends_with(name, temp_suffix))
            temps.push_back(name);
    }
    if (journals.empty() && temps.empty()) {
        rep.untouched = true;
        rep.names = std::move(names);
        return rep;
    }

    /* Tables whose swap is not complete: their temporaries are the new
     * members, never to be removed. */
    std::vector<std::string> journaled;
    for (const std::string &j : journals) {
        std::vector<SwapRename> renames;
        os::Status io;
        JournalState js = read_journal(os::join(dir, j), &renames, &io);
        std::string base = j.substr(0, j.size() - std::strlen(journal_suffix));
        bool own_files = true;
        for (const SwapRename &r : renames)
            own_files = own_files && is_pack_rename(base, r);
        if (js == JournalState::valid && !own_files) {
            problem(rep, {}, os::join(dir, j) +
                                 ": the journal of a pack names files that are not the new "
                                 "members of its table; nothing is renamed");
        } else if (js == JournalState::valid) {
            /* Its temporaries are renamed now, or still needed: either way
             * the sweep below leaves them. */
            if (os::Status st = complete_swap(dir, j, renames); st) {
                rep.completed++;
            } else {
                problem(rep, st, os::describe(st, "complete the swap of"));
            }
        } else if (js == JournalState::damaged) {
            problem(rep, {}, os::join(dir, j) +
                                 ": the journal of a pack is damaged; the table is left as it is");
        } else if (js == JournalState::unreadable) {
            problem(rep, io, os::describe(io, "read"));
        }
        journaled.push_back(upper(base));
    }

    /* Temporaries of packs that never reached their journal.  The table's
     * .DB is held exclusively meanwhile: a pack holds it from before its
     * first temporary until after its journal, so a pack at work is never
     * robbed of its files, and none can start while they are removed. */
    for (size_t i = 0; i < temps.size(); i++) {
        std::string base = table_of_temp(temps[i]);
        bool skip = false;
        for (const std::string &j : journaled)
            skip = skip || j == upper(base);
        if (skip)
            continue;
        os::File db_lock;
        for (const std::string &n : names)
            if (upper(n) == upper(base) + ".DB") {
                os::Status st = db_lock.open(os::join(dir, n), os::Mode::read, os::Share::exclusive);
                if (!st)
                    skip = true; /* busy, or unreadable: not ours to clean now */
            }
        if (skip)
            continue;
        /* A pack of another process may have written its journal since the
         * folder was listed, and let go of its old .DB for the last rename:
         * then these temporaries are the table's new members.  Holding the
         * .DB now, no pack can write a journal until this sweep is done, so
         * one look settles it; the next recovery completes that swap. */
        std::vector<std::string> now;
        if (os::Status st = os::list_file_names(where, &now); !st) {
            problem(rep, st, os::describe(st, "list"));
            continue;
        }
        for (const std::string &n : now)
            skip = skip || (ends_with(n, journal_suffix) &&
                            upper(n.substr(0, n.size() - std::strlen(journal_suffix))) ==
                                upper(base));
        if (skip)
            continue;
        /* Every temporary of this table while its .DB is held. */
        for (size_t k = i; k < temps.size(); k++) {
            if (temps[k].empty() || upper(table_of_temp(temps[k])) != upper(base))
                continue;
            if (!os::exists(os::join(dir, temps[k])))
                continue;
            if (os::Status st = os::remove_file(os::join(dir, temps[k])); st)
                rep.removed++;
            else
                problem(rep, st, os::describe(st, "remove"));
            if (k != i)
                temps[k].clear();
        }
    }
    if (rep.removed)
        if (os::Status st = os::flush_dir(dir); !st)
            problem(rep, st, os::describe(st, "flush"));
    return rep;
}

} // namespace engine

namespace engine {

os::Status recover_folder(const std::string &dir, std::vector<std::string> *names)
{
    RecoveryReport rep = recover_swaps(dir);
    if (names) {
        names->clear();
        if (rep.untouched)
            *names = std::move(rep.names);
    }
    return rep.problems.empty() ? os::Status{} : rep.first_failure;
}

} // namespace engine
