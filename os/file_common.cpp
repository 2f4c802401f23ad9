/*
 * os/file_common.cpp - the parts of the file layer that are the same on
 * every platform: error texts, path helpers, the buffered copy, and a
 * folder's names listed once (FolderNames), and what this process holds
 * of the folders' lock files (FamilyLock).
 */
#include "os/fault.h"
#include "os/file.h"
#include "os/lock_sys.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace os {

// Returns string literals, so the caller frees nothing. The switch has no default: a value outside
// the listed ones falls through to the last return.
const char *err_name(Err e)
{
    switch (e) {
    case Err::ok: return "ok";
    case Err::not_found: return "no such file or folder";
    case Err::exists: return "the name is taken";
    case Err::access: return "access denied";
    case Err::busy: return "in use by another program";
    case Err::disk_full: return "disk full";
    case Err::io: return "read or write error";
    case Err::path_too_long: return "path too long";
    case Err::not_dir: return "not a folder";
    case Err::invalid: return "invalid argument";
    case Err::not_file: return "not a regular file";
    case Err::link: return "a symbolic link, which is not followed";
    case Err::too_many_files:
        return "too many files open at once, the limit the system sets for one program";
    }
    return "unknown error";
}

// For not_found with system error 2 on path "a.db" and what "open", the text is "open a.db: no
// such file or folder (system error 2)". A null what counts as empty, and a zero sys leaves out
// the bracket.
std::string describe(const Status &st, const char *what)
{
    std::string s = what ? what : "";
    if (!st.path.empty()) {
        if (!s.empty())
            s += ' ';
        s += st.path;
    }
    s += ": ";
    s += err_name(st.err);
    if (st.sys != 0)
        s += " (system error " + std::to_string(st.sys) + ")";
    return s;
}

// Counts one disk operation per file before flush_together starts its first flush, so a closed
// file or an injected fault stops the group with nothing flushed yet.
Status count_flushes(const std::vector<File *> &files)
{
    for (File *f : files) {
        if (!f->is_open())
            return {Err::invalid, 0, f->path()};
        if (Status st = count_disk_op(f->path()); !st)
            return st;
    }
    return {};
}

/* The portable copy loop: one buffer of copy_chunk bytes per thread. */
Status copy_data_buffered(File &src, uint64_t src_off, File &dst, uint64_t dst_off,
                          uint64_t n, uint64_t *copied, const CopySeen *seen)
{
    // Kept for the thread's lifetime, so repeated copies reuse one allocation.
    thread_local std::vector<char> buf;
    buf.resize(copy_chunk);
    *copied = 0;
    while (*copied < n) {
        size_t want = size_t(n - *copied < copy_chunk ? n - *copied : copy_chunk);
        size_t got = 0;
        if (Status st = src.read_some(src_off + *copied, buf.data(), want, &got); !st)
            return st;
        // The source ended before n bytes. That still returns ok, so a caller that needs all n
        // must compare *copied with n.
        if (got == 0)
            break;
        if (Status st = dst.write_at(dst_off + *copied, buf.data(), got); !st)
            return st;
        /* Handed on once written: a piece whose write failed is no byte
         * of the copy. */
        if (seen)
            seen->fn(seen->ctx, buf.data(), got);
        *copied += got;
    }
    return {};
}

/* The same on both platforms: read_some does the platform's reads. */
Status File::read_at(uint64_t off, void *buf, size_t n, size_t *got)
{
    // A local count, because got may be null while read_some writes through its pointer
    // unconditionally.
    size_t g = 0;
    Status st = read_some(off, buf, n, &g);
    if (got)
        *got = g;
    // read_some reports ok at the end of the file; here a short read becomes Err::io, with sys 0
    // since no system call failed. *got is already set, so the caller can still see how much
    // arrived.
    if (st && g != n)
        return {Err::io, 0, path_};
    return st;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && fold_name(a) == fold_name(b);
}

// Works on the fixed range a to z and ignores the locale, so the bytes of multi-byte UTF-8 letters
// pass unchanged.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string_view s)
{
    std::string r(s);
    for (char &c : r)
        c = upper_ascii(c);
    return r;
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (upper_ascii(a[i]) != upper_ascii(b[i]))
            return false;
    return true;
}

// Cuts the first line off text: "a\r\nb" returns "a" and leaves "b". Without a newline the whole
// rest is the line and text becomes empty. A blank line also returns empty, so callers must test
// text itself for the end. The result points into the caller's buffer and copies nothing.
std::string_view take_line(std::string_view &text)
{
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

static void put_escape(std::string *out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    *out += '\\';
    *out += 'x';
    *out += hex[c >> 4];
    *out += hex[c & 15];
}

// Takes unsigned char on purpose: as a signed char, bytes from 0x80 up would be negative and count
// as controls, and UTF-8 text would be escaped.
static bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The backslash is escaped too, which makes the result reversible by unescape_controls: a newline
// becomes \x0A and a backslash \x5C, so a backslash in the output can only begin an escape.
std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_control(c) || c == '\\')
            put_escape(&out, c);
        else
            out += char(c);
    }
    return out;
}

// Leaves backslashes as they are, so the result reads better but can't be turned back: a real
// newline and the four typed characters \x0A come out the same.
std::string escape_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_control(c))
            put_escape(&out, c);
        else
            out += char(c);
    }
    return out;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// On false, *out holds what was decoded before the bad escape. text must not be a view into *out,
// which is cleared first.
bool unescape_controls(std::string_view text, std::string *out)
{
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // The length test comes first so that the indexes up to i + 3 stay inside text; "\x4" at
        // the end has three characters left and is refused.
        if (text.size() - i < 4 || text[i + 1] != 'x')
            return false;
        int hi = hex_value(text[i + 2]), lo = hex_value(text[i + 3]);
        if (hi < 0 || lo < 0)
            return false;
        *out += char(hi << 4 | lo);
        // Three here and one from the loop step over the four characters of the escape.
        i += 3;
    }
    return true;
}

std::string join(const std::string &dir, const std::string &name)
{
    if (dir.empty())
        return name;
    if (is_separator(dir.back()))
        return dir + name;
    return dir + preferred_separator() + name;
}

static size_t last_separator(const std::string &path)
{
    // i runs one above the index looked at, because an unsigned counter can't go below zero to end
    // the loop.
    for (size_t i = path.size(); i > 0; i--)
        if (is_separator(path[i - 1]))
            return i - 1;
    return std::string::npos;
}

// Keeps the trailing separator: on POSIX "a/b.db" gives "a/" and "/x" gives "/". Joining dir_part
// and file_part with join therefore gives the path back. A bare name gives an empty string, which
// callers turn into ".".
std::string dir_part(const std::string &path)
{
    size_t i = last_separator(path);
    return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

std::string file_part(const std::string &path)
{
    size_t i = last_separator(path);
    return i == std::string::npos ? path : path.substr(i + 1);
}

std::string win32_long_path(const std::string &path, const std::string &current_dir)
{
    std::string p = path;
    for (char &c : p)
        if (c == '/')
            c = '\\';
    if (p.rfind("\\\\?\\", 0) == 0)
        return p; /* already in the long form */
    /* The root: "\\server\share", "C:", or taken from the current folder. */
    std::string root, rest;
    if (p.rfind("\\\\", 0) == 0) {
        // For "\\srv\share\x", a is the backslash after srv and b the one after share, so the root
        // becomes "\\?\UNC\srv\share" and ".." can't climb above the share.
        size_t a = p.find('\\', 2);
        size_t b = a == std::string::npos ? a : p.find('\\', a + 1);
        size_t root_end = b == std::string::npos ? p.size() : b;
        root = "\\\\?\\UNC\\" + p.substr(2, root_end - 2);
        rest = p.substr(root_end);
    } else if (p.size() >= 2 && p[1] == ':' && (p.size() == 2 || p[2] == '\\')) {
        root = "\\\\?\\" + p.substr(0, 2);
        rest = p.substr(2);
    } else if (!p.empty() && p[0] == '\\') {
        /* rooted on the current drive */
        root = "\\\\?\\" + current_dir.substr(0, 2);
        rest = p;
    } else {
        if (current_dir.empty() || current_dir.rfind("\\\\?\\", 0) == 0)
            return "\\\\?\\" + p; /* nothing sound to add; the system decides */
        // The second call gets an empty current folder, so it can't recurse again.
        return win32_long_path(current_dir + "\\" + p, "");
    }
    /* Empty elements (doubled backslashes) and "." go, ".." takes one back. */
    std::vector<std::string> parts;
    // "C:\a\.\b\..\c" has the rest "\a\.\b\..\c", which leaves a and c, hence "\\?\C:\a\c". A ".."
    // with nothing left to take back stays at the root.
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('\\', i);
        if (j == std::string::npos)
            j = rest.size();
        std::string el = rest.substr(i, j - i);
        if (el == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!el.empty() && el != ".") {
            parts.push_back(el);
        }
        i = j + 1;
    }
    std::string out = root;
    for (const std::string &el : parts)
        out += "\\" + el;
    // A bare root needs its backslash ("C:" becomes "\\?\C:\"), and one at the end of the input is
    // kept.
    if (parts.empty() || (!rest.empty() && rest.back() == '\\'))
        out += "\\";
    return out;
}

/* ---- a folder's names, listed once ----------------------------------- */

Status FolderNames::list(const std::string &dir)
{
    // Emptied before the listing, so a failed one leaves no names rather than stale ones.
    names_.clear();
    by_base_.clear();
    by_ext_.clear();
    std::vector<std::string> names;
    if (Status st = list_names(dir, &names); !st)
        return st;
    for (const std::string &n : names)
        add(n);
    return {};
}

void FolderNames::add(const std::string &name)
{
    // A name already known must stop here: by_base_ would otherwise hold it twice and family would
    // return it twice.
    if (!names_.insert(name).second)
        return;
    // Each dot past the first character ends a possible base: "a.b.c" is filed under "a" and
    // "a.b". Bases are folded, while the extension below, "c", keeps its case. remove must take
    // the same steps to find every entry again.
    for (size_t i = 1; i < name.size(); i++)
        if (name[i] == '.')
            by_base_.emplace(fold_name(std::string_view(name).substr(0, i)), name);
    if (size_t dot = name.rfind('.'); dot != std::string::npos)
        by_ext_[name.substr(dot + 1)].insert(name);
}

void FolderNames::remove(const std::string &name)
{
    if (!names_.erase(name))
        return;
    for (size_t i = 1; i < name.size(); i++) {
        if (name[i] != '.')
            continue;
        auto range = by_base_.equal_range(fold_name(std::string_view(name).substr(0, i)));
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == name) {
                by_base_.erase(it);
                // The erase has made it invalid, so the loop must not go on.
                break;
            }
    }
    if (size_t dot = name.rfind('.'); dot != std::string::npos)
        if (auto it = by_ext_.find(name.substr(dot + 1)); it != by_ext_.end()) {
            it->second.erase(name);
            if (it->second.empty())
                by_ext_.erase(it);
        }
}

void FolderNames::family(std::string_view base, std::vector<std::string> *out) const
{
    out->clear();
    auto range = by_base_.equal_range(fold_name(base));
    for (auto it = range.first; it != range.second; ++it)
        out->push_back(it->second);
}

// ext is given without its dot and must match in case, unlike the base in family.
void FolderNames::with_extension(std::string_view ext, std::vector<std::string> *out) const
{
    out->clear();
    if (auto it = by_ext_.find(std::string(ext)); it != by_ext_.end())
        out->assign(it->second.begin(), it->second.end());
}

Status replace_file_contents(const std::string &path, std::string_view text)
{
    const std::string temp = path + ".tmp";
    Status st;
    {
        // The inner block closes the temporary before the rename. Its data is flushed by then, so
        // path gets its new contents only once they are written out.
        File f;
        st = f.open(temp, Mode::create_always, Share::exclusive);
        if (st)
            st = f.write_at(0, text.data(), text.size());
        if (st)
            st = f.flush();
    }
    if (st)
        st = rename_replace(temp, path);
    if (!st) {
        remove_file(temp);
        return st;
    }
    // Makes the rename itself durable. An error from here means that path already has the new
    // text, though the change may not survive a power cut.
    const std::string dir = dir_part(path);
    return flush_dir(dir.empty() ? "." : dir);
}

/* ---- the families' locks (FamilyLock) -------------------------------- */

namespace {

/* One open of a folder's lock file, shared by every family this process
 * holds in it. */
struct OpenLockFile {
    lock_sys::Handle h;
    // Two keys can hash to one offset, so this counts holders; the byte is unlocked only when the
    // last one goes.
    std::unordered_map<uint64_t, unsigned> bytes; /* offset -> holders here */
};

/* Locks of the platform's one process-wide record: held only for calls
 * that do not wait (a take meets a removal for a moment at most). */
std::mutex g_lock_mutex;
std::unordered_map<std::string, OpenLockFile> g_lock_files; /* by the path as given */
std::unordered_set<std::string> g_keys_held;                /* path '\n' key */
// Atomic because one_file reads it without g_lock_mutex.
std::atomic<bool> g_own_lock_files{false};

std::string held_key(const std::string &file, std::string_view key)
{
    std::string k = file;
    k += '\n';
    k += key;
    return k;
}

} // namespace

void use_own_lock_files(bool on) { g_own_lock_files = on; }

uint64_t family_lock_offset(std::string_view key)
{
    uint64_t h = 0xcbf29ce484222325ull; /* FNV-1a, 64 bits */
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Gives 1 to 2^48. Offset 0 is never used for a family, since lock_sys keeps that byte as the
    // file's gate.
    return 1 + (h & ((uint64_t(1) << 48) - 1));
}

bool FamilyLock::one_file() { return !g_own_lock_files && lock_sys::supported(); }

Status FamilyLock::take(const std::string &file, std::string_view key,
                        const std::string &own_file)
{
    // Whatever this object held goes first, even if the new take then fails.
    release();
    if (!one_file())
        return own_.take(own_file);
    /* Everything that allocates before anything is taken: from the lock
     * on, only the record's own inserts may throw, and they are undone. */
    file_ = file;
    key_ = held_key(file, key);
    const std::string &k = key_;
    const uint64_t off = family_lock_offset(key);
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    // The system can't refuse this one: locks made through the same open don't conflict with each
    // other, so a second holder within the process is caught only by this record.
    if (g_keys_held.count(k))
        return {Err::busy, 0, file};
    auto it = g_lock_files.find(file);
    if (it == g_lock_files.end()) {
        lock_sys::Handle h;
        if (Status st = lock_sys::open(file, &h); !st)
            return st;
        try {
            it = g_lock_files.emplace(file, OpenLockFile{h, {}}).first;
        } catch (...) {
            // Without an entry in the map no release would ever find the handle, so it is closed
            // here.
            lock_sys::close_last(h, file);
            throw;
        }
    }
    OpenLockFile &f = it->second;
    /* A key whose offset another key of ours holds: the byte is ours
     * already, and the record of keys keeps the two apart. */
    if (f.bytes.count(off) == 0) {
        Status st = lock_sys::lock(f.h, off, file);
        if (!st) {
            // Closes the file only if no other family uses it; closing would drop their locks too.
            if (f.bytes.empty()) {
                lock_sys::close_last(f.h, file);
                g_lock_files.erase(it);
            }
            return st;
        }
    }
    try {
        g_keys_held.insert(k);
        f.bytes[off]++;
    } catch (...) {
        g_keys_held.erase(k);
        // No count at this offset means the byte was locked by this very call and must be given
        // back. Otherwise another key still relies on it.
        if (f.bytes.count(off) == 0) {
            if (f.bytes.empty()) {
                lock_sys::close_last(f.h, file);
                g_lock_files.erase(it);
            } else {
                lock_sys::unlock(f.h, off);
            }
        }
        throw;
    }
    offset_ = off;
    // Set last, so that release does nothing after a take that failed or threw.
    held_ = true;
    return {};
}

void FamilyLock::release()
{
    // Done whatever the mode is now, as use_own_lock_files may have been switched since the take.
    own_.release();
    if (!held_)
        return;
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    g_keys_held.erase(key_);
    auto it = g_lock_files.find(file_);
    if (it != g_lock_files.end()) {
        OpenLockFile &f = it->second;
        auto b = f.bytes.find(offset_);
        // With two keys on one byte the count goes from 2 to 1 and the lock stays.
        if (b != f.bytes.end() && --b->second == 0) {
            f.bytes.erase(b);
            if (f.bytes.empty()) {
                lock_sys::close_last(f.h, file_);
                g_lock_files.erase(it);
            } else {
                lock_sys::unlock(f.h, offset_);
            }
        }
    }
    held_ = false;
}

void FamilyLock::release_together(const std::vector<FamilyLock *> &locks)
{
    // Sorts a copy, so the caller's order is untouched. Entries that hold nothing may be included;
    // release passes over them.
    std::vector<FamilyLock *> order = locks;
    std::sort(order.begin(), order.end(),
              [](const FamilyLock *a, const FamilyLock *b) { return a->offset_ < b->offset_; });
    for (FamilyLock *l : order)
        l->release();
}

bool FamilyLock::held_by_another(const std::string &file, std::string_view key,
                                 const std::string &own_file)
{
    if (!one_file())
        return LockFile::held_by_another(own_file);
    const uint64_t off = family_lock_offset(key);
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    // A key held by this process counts as well, the caller's own hold included.
    if (g_keys_held.count(held_key(file, key)))
        return true;
    auto it = g_lock_files.find(file);
    // The -1 says there is no open handle, so held_elsewhere opens the file for its look.
    if (it == g_lock_files.end())
        return lock_sys::held_elsewhere(-1, file, off);
    /* A byte we hold for a key of ours nobody else can hold. */
    return it->second.bytes.count(off) == 0 && lock_sys::held_elsewhere(it->second.h, file, off);
}

bool FamilyLock::remove_if_unused(const std::string &file)
{
    if (!one_file())
        return false;
    // Held over both the test and the removal, so that no take in this process can open the file
    // in between.
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    return g_lock_files.count(file) == 0 && lock_sys::remove_unused(file);
}

} // namespace os
