/*
 * hold_lock FILE KEY READY RELEASE - another program that holds a family's
 * lock: takes KEY's lock in the folder lock file FILE, then makes READY,
 * and holds it until RELEASE exists (a minute at most).  Exit 0, or 3 when
 * the lock was busy.  For the tests of the lock across processes.
 */
#include "os/file.h"

#include <chrono>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    os::FamilyLock held;
    if (!held.take(argv[1], argv[2], std::string(argv[1]) + "." + argv[2]))
        return 3;
    {
        os::File ready;
        if (!ready.open(argv[3], os::Mode::create_always, os::Share::share_all))
            return 4;
    }
    for (int i = 0; i < 1200 && !os::exists(argv[4]); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
