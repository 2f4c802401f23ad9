/*
 * os/power_cut.cpp - the power-cut model of the fault injection: what the
 * disk holds after the power goes (the promises it keeps:
 * os/fault_injection.h).
 *
 * It follows the plain files of the folders a test names.  Each file is a
 * node, found by its key (device and inode), with the bytes last made
 * durable; each folder has the names last made durable, each naming a
 * node.  What the model learns comes from the flushes alone, right after
 * each returns: a file's flush makes the bytes it holds then its node's
 * durable bytes, a folder's flush makes the names it holds then (and the
 * nodes they name) its durable names.  Everything between two flushes is
 * left to the disk, and only read back when the power comes back, from
 * the folders as the job left them (after the cut nothing more reaches
 * them: every counted operation fails).
 *
 * A key is reused once its file is gone; a file that the file layer
 * creates is told to the model as a new node, so that it never inherits
 * the durable bytes of a removed file that had its number.  (A lock file
 * is created elsewhere, but never flushed: whatever node it is taken for,
 * its bytes never matter.)
 */
#include "os/fault.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace os {

namespace {

using Names = std::map<std::string, size_t>; /* name -> node */

struct Node {
    std::vector<uint8_t> durable;
    /* A flush of it failed: what it held then (what that flush covered
     * stays undurable until written again). */
    std::optional<std::vector<uint8_t>> poison;
};

struct Folder {
    std::string path;
    Names durable;
    std::optional<Names> poison;    /* as Node::poison, for a failed folder flush */
};

struct Model {
    std::mutex m;
    std::vector<Node> nodes;
    std::map<FileKey, size_t> by_key;
    std::vector<Folder> folders;
};

Model &model()
{
    static Model m;
    return m;
}

std::atomic<bool> g_armed{false};

[[noreturn]] void broken(const char *what, const Status &st)
{
    std::fprintf(stderr, "power-cut model: %s\n", describe(st, what).c_str());
    std::abort();
}

/* A folder's path as the callers spell it, without trailing separators. */
std::string folder_key(const std::string &dir)
{
    std::string d = dir.empty() ? std::string(".") : dir;
    while (d.size() > 1 && is_separator(d.back()))
        d.pop_back();
    return d;
}

Folder *folder_of(Model &md, const std::string &dir)
{
    const std::string k = folder_key(dir);
    for (Folder &f : md.folders)
        if (f.path == k)
            return &f;
    return nullptr;
}

size_t new_node(Model &md, const FileKey &key)
{
    md.nodes.emplace_back();
    md.by_key[key] = md.nodes.size() - 1;
    return md.nodes.size() - 1;
}

size_t node_of(Model &md, const FileKey &key)
{
    auto it = md.by_key.find(key);
    return it != md.by_key.end() ? it->second : new_node(md, key);
}

/* The plain files of dir as they are now, each with its node. */
Names listing(Model &md, const std::string &dir)
{
    std::vector<std::string> names;
    if (Status st = list_file_names(dir, &names); !st)
        broken("list", st);
    Names out;
    for (const std::string &n : names) {
        FileKey key;
        if (file_key_at(join(dir, n), &key))
            out[n] = node_of(md, key);
    }
    return out;
}

std::vector<uint8_t> read_path(const std::string &path)
{
    File f;
    std::vector<uint8_t> bytes;
    if (Status st = f.open(path, Mode::read, Share::share_all, Follow::no_links); !st)
        broken("open", st);
    if (Status st = read_whole(f, &bytes); !st)
        broken("read", st);
    return bytes;
}

/* After a failed flush that saw `poison`, a flush that succeeds makes
 * durable what is there now, but for what the failed one covered (it
 * differed from the durable state then) and has not changed since. */
std::vector<uint8_t> merged(const std::vector<uint8_t> &durable, const std::vector<uint8_t> &poison,
                            const std::vector<uint8_t> &now)
{
    std::vector<uint8_t> out = now;
    for (size_t i = 0; i < now.size() && i < poison.size(); i++) {
        const bool was_durable = i < durable.size() && durable[i] == poison[i];
        if (now[i] == poison[i] && !was_durable)
            out[i] = i < durable.size() ? durable[i] : 0;
    }
    return out;
}

Names merged(const Names &durable, const Names &poison, const Names &now)
{
    auto get = [](const Names &m, const std::string &n) -> std::optional<size_t> {
        auto it = m.find(n);
        return it == m.end() ? std::nullopt : std::optional<size_t>(it->second);
    };
    std::set<std::string> all;
    for (const Names *m : {&durable, &poison, &now})
        for (const auto &e : *m)
            all.insert(e.first);
    Names out;
    for (const std::string &n : all) {
        std::optional<size_t> d = get(durable, n), p = get(poison, n), c = get(now, n);
        std::optional<size_t> keep = (c == p && p != d) ? d : c;
        if (keep)
            out[n] = *keep;
    }
    return out;
}

/* The new size, and alternate sectors of the new data (the first one
 * too when new_first) and of the durable. */
std::vector<uint8_t> torn(const std::vector<uint8_t> &durable, const std::vector<uint8_t> &now,
                          bool new_first)
{
    constexpr size_t sector = 512;
    std::vector<uint8_t> out = now;
    for (size_t i = 0; i < out.size(); i++)
        if ((i / sector) % 2 == (new_first ? 1 : 0))
            out[i] = i < durable.size() ? durable[i] : 0;
    return out;
}

/* The torn states of a folder's names: every other file whose names
 * changed since the durable state (in the order of its first name; the
 * first one too when take_first) has them as now, the others as they
 * were.  A rename is one change of one file, never half made; a file that
 * only lost its name to another renamed over it follows that one. */
Names half_moved(const Names &durable, const Names &now, bool take_first)
{
    std::map<size_t, std::set<std::string>> was, is;
    std::set<size_t> nodes;
    for (const auto &[name, node] : durable) {
        was[node].insert(name);
        nodes.insert(node);
    }
    for (const auto &[name, node] : now) {
        is[node].insert(name);
        nodes.insert(node);
    }
    std::map<std::string, size_t> changes; /* first name -> file */
    for (size_t node : nodes) {
        const std::set<std::string> &before = was[node], &after = is[node];
        if (before == after)
            continue;
        bool renamed_over = after.empty();
        for (const std::string &n : before)
            renamed_over = renamed_over && now.count(n) && now.at(n) != node;
        if (renamed_over)
            continue;
        const std::string &first =
            after.empty() || (!before.empty() && *before.begin() < *after.begin())
                ? *before.begin()
                : *after.begin();
        changes.emplace(first, node);
    }
    std::vector<size_t> taken;
    bool take = take_first;
    for (const auto &[first, node] : changes) {
        if (take)
            taken.push_back(node);
        take = !take;
    }
    Names out = durable;
    for (size_t node : taken) {
        for (const std::string &n : was[node])
            if (out.count(n) && out.at(n) == node)
                out.erase(n);
        for (const std::string &n : is[node])
            out[n] = node;
    }
    return out;
}

bool live() { return g_armed.load() && !power_gone(); }

} // namespace

bool power_armed() { return g_armed.load(); }

void power_arm(const std::vector<std::string> &folders)
{
    Uncounted quiet;
    Model &md = model();
    std::lock_guard<std::mutex> hold(md.m);
    md.nodes.clear();
    md.by_key.clear();
    md.folders.clear();
    for (const std::string &dir : folders) {
        Folder f;
        f.path = folder_key(dir);
        FileKey probe;
        if (Status st = file_key_at(f.path, &probe); st.err == Err::invalid)
            broken("follow the files of", st); /* no model on this platform */
        f.durable = listing(md, f.path);
        for (const auto &[name, node] : f.durable)
            md.nodes[node].durable = read_path(join(f.path, name));
        md.folders.push_back(std::move(f));
    }
    g_armed = true;
}

void power_disarm()
{
    if (!g_armed.exchange(false))
        return;
    Model &md = model();
    std::lock_guard<std::mutex> hold(md.m);
    md.nodes.clear();
    md.by_key.clear();
    md.folders.clear();
}

void power_note_created(const File &f)
{
    if (!live())
        return;
    Model &md = model();
    std::lock_guard<std::mutex> hold(md.m);
    FileKey key;
    if (file_key(f, &key))
        new_node(md, key);
}

void power_note_flush(const File &f, bool ok)
{
    if (!live())
        return;
    Uncounted quiet;
    Model &md = model();
    std::lock_guard<std::mutex> hold(md.m);
    FileKey key;
    std::vector<uint8_t> now;
    if (!file_key(f, &key) || !read_whole(f, &now))
        return; /* closed or unreadable: nothing learnt */
    Node &n = md.nodes[node_of(md, key)];
    if (!ok)
        n.poison = std::move(now);
    else
        n.durable = n.poison ? merged(n.durable, *n.poison, now) : std::move(now);
}

void power_note_dir_flush(const std::string &dir, bool ok)
{
    if (!live())
        return;
    Uncounted quiet;
    Model &md = model();
    std::lock_guard<std::mutex> hold(md.m);
    Folder *f = folder_of(md, dir);
    if (!f)
        return;
    Names now = listing(md, f->path);
    if (!ok)
        f->poison = std::move(now);
    else
        f->durable = f->poison ? merged(f->durable, *f->poison, now) : std::move(now);
}

bool power_back(PowerCut how)
{
    if (!g_armed.load() || !power_gone()) {
        inject_fault(0, Fault::none);
        return false;
    }
    {
        Uncounted quiet;
        Model &md = model();
        std::lock_guard<std::mutex> hold(md.m);
        for (Folder &f : md.folders) {
            const Names now = listing(md, f.path);
            Names image;
            if (how == PowerCut::lost) {
                image = f.durable;
            } else if (how == PowerCut::kept) {
                image = now;
            } else {
                image = half_moved(f.durable, now, how == PowerCut::torn);
            }
            /* Everything read before anything changes. */
            std::map<std::string, std::vector<uint8_t>> bytes;
            for (const auto &[name, node] : image) {
                const std::vector<uint8_t> &durable = md.nodes[node].durable;
                std::string at;
                for (const auto &[cur, cur_node] : now)
                    if (cur_node == node)
                        at = cur;
                const bool tears = how == PowerCut::torn || how == PowerCut::torn_rest;
                bytes[name] = tears && !at.empty()
                                  ? torn(durable, read_path(join(f.path, at)),
                                         how == PowerCut::torn)
                                  : durable;
            }
            for (const auto &[name, node] : now)
                if (Status st = remove_file(join(f.path, name)); !st)
                    broken("remove", st);
            for (const auto &[name, data] : bytes) {
                File out;
                if (Status st = out.open(join(f.path, name), Mode::create_new, Share::share_all);
                    !st)
                    broken("create", st);
                if (Status st = out.write_at(0, data.data(), data.size()); !st)
                    broken("write", st);
            }
        }
    }
    power_disarm();
    inject_fault(0, Fault::none);
    return true;
}

} // namespace os
