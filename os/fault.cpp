/*
 * os/fault.cpp - fault injection for tests.
 *
 * One counter for the whole process: every disk operation of the file layer
 * (both implementations) goes through count_disk_op().  A test sets the
 * operation number and the kind of fault with inject_fault(); only that one
 * operation fails, so a loop over n = 1, 2, 3 ... visits every step of a job
 * (or, persistent, that one and every later one: a disk gone bad).  The
 * power cut shares the count; its model of the disk is power_cut.cpp.
 */
#include "os/fault.h"

#include <atomic>
#include <string>
#include <cstdlib>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace os {

static std::atomic<uint64_t> g_count{0};
static std::atomic<uint64_t> g_target{0};
static std::atomic<int> g_kind{int(Fault::none)};
static std::atomic<bool> g_persistent{false};

static std::atomic<FaultHook> g_hook{nullptr};
static thread_local bool t_in_hook = false;

/* The power cut: its operation, and whether the power is gone. */
static std::atomic<uint64_t> g_power_target{0};
static std::atomic<bool> g_power_gone{false};

Uncounted::Uncounted() : was_(t_in_hook) { t_in_hook = true; }
Uncounted::~Uncounted() { t_in_hook = was_; }

bool power_gone() { return g_power_gone.load(); }

void inject_power_cut(uint64_t n, const std::vector<std::string> &folders)
{
    power_arm(folders);
    g_power_gone = false;
    g_power_target = n;
}

void power_cut_now()
{
    if (power_armed())
        g_power_gone = true;
}

void set_fault_hook(FaultHook hook) { g_hook = hook; }

static std::atomic<FreeSpaceHook> g_free_space_hook{nullptr};

void set_free_space_hook(FreeSpaceHook hook) { g_free_space_hook = hook; }

bool faked_free_space(const std::string &dir, uint64_t *bytes)
{
    FreeSpaceHook hook = g_free_space_hook.load();
    if (!hook || t_in_hook)
        return false;
    t_in_hook = true;
    bool answered = hook(dir, bytes);
    t_in_hook = false;
    return answered;
}

/* Set only while no counted operation runs (before and after a job).
 * Made on first use, so that a program may arm a fault from a static
 * initialiser of its own, whatever order the initialisers run in. */
static std::string &suffix_of_target()
{
    static std::string suffix;
    return suffix;
}

void inject_fault(uint64_t n, Fault f) { inject_fault_on("", n, f); }

void inject_fault_on(const std::string &suffix, uint64_t n, Fault f, bool persistent)
{
    g_target = 0;
    g_count = 0;
    g_power_target = 0;
    g_power_gone = false;
    power_disarm();
    suffix_of_target() = suffix;
    g_kind = int(f);
    g_persistent = persistent;
    if (f != Fault::none)
        g_target = n;
}

uint64_t fault_counter() { return g_count.load(); }

/* The fault of this operation, Fault::none for most. */
static Fault count_op(const std::string &path)
{
    if (t_in_hook)
        return Fault::none;
    /* No disk after the power is gone, whatever the path. */
    if (g_power_gone.load())
        return Fault::io_error;
    const std::string &suffix = suffix_of_target();
    if (!suffix.empty() &&
        (path.size() < suffix.size() ||
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0))
        return Fault::none;
    uint64_t n = ++g_count;
    if (FaultHook hook = g_hook.load()) {
        t_in_hook = true;
        hook(n, path);
        t_in_hook = false;
    }
    if (n == g_power_target.load()) {
        g_power_gone = true;
        return Fault::io_error;
    }
    uint64_t target = g_target.load();
    if (target == 0 || n < target || (n > target && !g_persistent.load()))
        return Fault::none;
    return Fault(g_kind.load());
}

static Status loud_fault(Fault f, const std::string &path)
{
    switch (f) {
    case Fault::io_error:
        return {Err::io, 0, path};
    case Fault::disk_full:
        return {Err::disk_full, 0, path};
    case Fault::kill:
        /* As abrupt as a crash: no destructors, no buffered output. */
        _exit(86);
    case Fault::none:
    case Fault::corrupt_write:
    case Fault::lost_write:
        break;
    }
    return {};
}

Status count_disk_op(const std::string &path) { return loud_fault(count_op(path), path); }

Status count_write_op(const std::string &path, const void **data, size_t n,
                      std::vector<uint8_t> *scratch, bool *skip)
{
    *skip = false;
    const Fault f = count_op(path);
    if (f == Fault::lost_write) {
        *skip = true;
    } else if (f == Fault::corrupt_write && n > 0) {
        const uint8_t *p = static_cast<const uint8_t *>(*data);
        scratch->assign(p, p + n);
        (*scratch)[n / 2] ^= 0x5A;
        *data = scratch->data();
    }
    return loud_fault(f, path);
}

} // namespace os
