/* os/clock.cpp - the local time (clock.h). */
#include "os/clock.h"

namespace os {

std::tm local_time(std::time_t t)
{
    std::tm out{};
#ifdef _WIN32
    /* The C runtime of Windows has localtime_s, with the arguments the
     * other way round from C11's; POSIX has localtime_r.  Both fill a
     * buffer of the caller's, where localtime would share one static. */
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
}

} // namespace os
