/*
 * os/kept_names.cpp - the kept names of folders (kept_names.h), for both
 * platforms.
 *
 * A folder's names are kept after one listing, with the folder's stamp
 * (kept_names.h), and used again while the stamp is the same: every
 * create, rename or removal in a folder moves its modification time.  Two
 * limits, and what is done:
 *  - the time is taken from a coarse clock (a few milliseconds on Linux,
 *    the system tick of up to 15.6 ms on Windows, a second or two on some
 *    network and FAT file systems), so a change in the same tick as the
 *    listing leaves the stamp as it was.  So a listing is used again only
 *    when the folder had not changed for two seconds when it was taken:
 *    any later change then has a later time;
 *  - this process's own creates, renames and removals (through this file
 *    layer) are applied to the kept names, and the stamp after them kept,
 *    when the stamp before them was the kept one.  Another program's
 *    change within the same tick as one of ours could then go unseen;
 *    that is the price of not listing a folder that we keep changing (the
 *    destination of a copy) once per table.  The folders that other
 *    programs change under us, the sources, we do not change.
 * Where names are told apart without case (Win32), a change of ours whose
 * name the kept names hold in another spelling drops them: which spelling
 * the folder keeps is the file system's to say, and the next look lists.
 */
#include "os/kept_names.h"

#include "os/fault.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace os {

namespace kept_names {

namespace {

struct KeptFolder {
    Stamp stamp;
    bool reusable = false;
    FolderNames names;
};

std::mutex g_kept_mutex;
std::unordered_map<std::string, KeptFolder> g_kept;
constexpr size_t kept_folders_max = 16;

#ifdef _WIN32
constexpr bool names_fold = true;
#else
constexpr bool names_fold = false;
#endif

/* Whether names holds `name` in another spelling (only names with a dot
 * count: a family and an extension are all the kept names are asked
 * for). */
bool other_spelling(const FolderNames &names, const std::string &name)
{
    if (!names_fold)
        return false;
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::vector<std::string> family;
    names.family(std::string_view(name).substr(0, dot), &family);
    const std::string folded = fold_name(name);
    for (const std::string &n : family)
        if (n != name && fold_name(n) == folded)
            return true;
    return false;
}

double realtime_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

void forget_all() noexcept
{
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    g_kept.clear();
}

std::string folder_key(const std::string &dir)
{
    std::string d = dir.empty() ? std::string(".") : dir;
    /* "C:\" stays itself: "C:" is the drive's current folder */
    while (d.size() > 1 && is_separator(d.back()) && d[d.size() - 2] != ':')
        d.pop_back();
    return d;
}

Status take(const std::string &dir, const std::function<void(const FolderNames &)> &take)
{
    const std::string key = folder_key(dir);
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        auto it = g_kept.find(key);
        Stamp now;
        if (it != g_kept.end() && it->second.reusable && stamp_of(key, &now) &&
            now == it->second.stamp) {
            take(it->second.names);
            return {};
        }
    }
    Stamp before, after;
    bool stamped = stamp_of(key, &before);
    std::vector<std::string> names;
    if (Status st = list_names(dir, &names); !st)
        return st;
    KeptFolder k;
    for (const std::string &n : names)
        k.names.add(n);
    take(k.names);
    if (stamped && stamp_of(key, &after) && before == after) {
        k.stamp = after;
        k.reusable = realtime_now() - double(after.modified) * 1e-9 >= 2.0;
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        if (g_kept.size() >= kept_folders_max && !g_kept.count(key))
            g_kept.clear();
        g_kept[key] = std::move(k);
    }
    return {};
}

} // namespace kept_names

using namespace kept_names;

/* One create, rename or removal of this process in a folder: the kept
 * names follow it when nobody else changed the folder since we last
 * looked. */
FolderChange::FolderChange(const std::string &path) : exceptions_(std::uncaught_exceptions())
{
    if (path.empty())
        return;
    key_ = folder_key(dir_part(path));
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    auto it = g_kept.find(key_);
    Stamp now;
    if (it == g_kept.end())
        key_.clear();
    else if (!stamp_of(key_, &now) || !(now == it->second.stamp)) {
        g_kept.erase(it);
        key_.clear();
    }
}

void FolderChange::note(std::vector<std::string> *v, const std::string &path) noexcept
{
    try {
        v->push_back(file_part(path));
    } catch (...) {
        lost_ = true;
    }
}

FolderChange::~FolderChange()
{
    if (key_.empty())
        return;
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    auto it = g_kept.find(key_);
    if (it == g_kept.end())
        return;
    if (lost_ || std::uncaught_exceptions() > exceptions_) {
        g_kept.erase(it);
        return;
    }
    Stamp now;
    if (!stamp_of(key_, &now)) {
        g_kept.erase(it);
        return;
    }
    /* A destructor lets nothing out: when the kept names cannot follow
     * (out of memory), they are dropped and the next look lists afresh. */
    auto spelled_otherwise = [&](const std::vector<std::string> &names) {
        return std::any_of(names.begin(), names.end(), [&](const std::string &n) {
            return other_spelling(it->second.names, n);
        });
    };
    try {
        if (spelled_otherwise(removed_)) {
            g_kept.erase(it);
            return;
        }
        for (const std::string &n : removed_)
            it->second.names.remove(n);
        if (spelled_otherwise(added_)) {
            g_kept.erase(it);
            return;
        }
        for (const std::string &n : added_)
            it->second.names.add(n);
    } catch (...) {
        g_kept.erase(it);
        return;
    }
    it->second.stamp = now;
    it->second.reusable = true;
}

} // namespace os
