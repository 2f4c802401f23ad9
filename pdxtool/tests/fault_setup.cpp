/*
 * fault_setup.cpp - part of pdxtool_faulty only: pdxtool over the real
 * engine with the file layer's fault injection armed from the environment
 * before main runs, so that a test can end or fail a real backup at a
 * known step.  PDXKEEP_TEST_FAULT="KIND N SUFFIX": the N-th counted
 * operation on a path that ends with SUFFIX gets KIND (kill, io_error,
 * disk_full); "KIND N+ SUFFIX": the N-th and every later one.
 */
#include <cstdlib>
#include <sstream>
#include <string>

#include "os/fault_injection.h"
#include "os/file.h"

namespace {

bool arm()
{
    const char *fault = std::getenv("PDXKEEP_TEST_FAULT");
    if (!fault)
        return false;
    std::istringstream in(fault);
    std::string kind, count, suffix;
    in >> kind >> count >> suffix;
    /* "N+": the N-th and every later one */
    const bool persistent = !count.empty() && count.back() == '+';
    const uint64_t n = std::strtoull(count.c_str(), nullptr, 10);
    const os::Fault f = kind == "kill"       ? os::Fault::kill
                        : kind == "io_error" ? os::Fault::io_error
                        : kind == "disk_full" ? os::Fault::disk_full
                                              : os::Fault::none;
    os::inject_fault_on(suffix, n, f, persistent);
    return true;
}

const bool kArmed = arm();

} // namespace
