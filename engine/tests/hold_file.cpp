/*
 * hold_file FILE READY RELEASE - another program that has a file open:
 * opens FILE for reading and writing without sharing (as the older engine
 * holds a table's files), then makes READY, and keeps FILE open until
 * RELEASE exists (a minute at most).  Exit 0, or 3 when FILE would not
 * open.  For the tests that need the holder in another process.
 */
#include "os/file.h"

#include <chrono>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    os::File held;
    if (!held.open(argv[1], os::Mode::read_write, os::Share::exclusive))
        return 3;
    {
        os::File ready;
        if (!ready.open(argv[2], os::Mode::create_always, os::Share::share_all))
            return 4;
    }
    for (int i = 0; i < 1200 && !os::exists(argv[3]); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
