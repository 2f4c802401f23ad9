#include "engine/recovery.h"

namespace engine {

os::Status recover_folder(const std::string &)
{
    /* Nothing in a folder needs putting right yet: a copy's own leftovers
     * are in the destination and are handled by the next copy there. */
    return {};
}

} // namespace engine
