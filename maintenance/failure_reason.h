/*
 * failure_reason.h - the user's words (Russian, Windows-1251) for the
 * engine's failure results.
 */
#ifndef PDXKEEP_MAINTENANCE_FAILURE_REASON_H
#define PDXKEEP_MAINTENANCE_FAILURE_REASON_H

#include <string>

#include "engine/dbi.h"

/* Never empty: a result without words of its own reads as an internal
 * error with its code in hexadecimal. */
std::string FailureReason(DBIResult result);

#endif
