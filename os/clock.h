/*
 * os/clock.h - the local time, broken down: the one place where the C
 * runtimes differ on it.
 */
#ifndef PDXKEEP_OS_CLOCK_H
#define PDXKEEP_OS_CLOCK_H

#include <ctime>

namespace os {

/* The local time of t, as the system's time zone gives it now. */
std::tm local_time(std::time_t t);

} // namespace os

#endif
