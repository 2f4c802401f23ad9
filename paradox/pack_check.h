/*
 * paradox/pack_check.h - the checks before a pack, shared by the plan and
 * by the writing walk that makes them as it reads (pack.h has the public
 * ones: check_packable, check_and_plan).
 *
 * A table is refused for the first reason found, with a PackRefusal and a
 * text; which refusal a failed check of the verifier gives is read from
 * its Error's kind (paradox/table.h), never from the check's name.
 */
#ifndef PDXKEEP_PARADOX_PACK_CHECK_H
#define PDXKEEP_PARADOX_PACK_CHECK_H

#include "paradox/pack.h"

#include <functional>
#include <string>

namespace paradox {

PackCheck refuse(PackRefusal r, std::string text);
PackCheck refuse(PackRefusal r, const Error &e);

/* Everything check_packable refuses before it walks the blocks: the
 * headers' flags, encryption, which indexes there are and their layouts. */
PackCheck check_before_walk(Table &t);

/* check_before_walk, then every check of the verifier, in one pass over
 * each file; every .DB block is handed to observe (when set) in chain
 * order once its own checks are made. */
PackCheck check_packable_with(Table &t, const std::function<MaybeError(const Block &)> &observe);

/* Why the verifier's first error refuses the pack. */
PackCheck refusal_for(Table &t, const Error &e);

/* An error of the pack's own making (its writing or its read-back), not
 * of a check of the format. */
Error pack_error(const std::string &file, const char *check, std::string text);

} // namespace paradox

#endif
