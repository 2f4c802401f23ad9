/*
 * tests/support/shared_data.h - the skip of a test that needs the shared
 * sample tables (testdata/paradox under PDXKEEP_SHARED_DIR, ../shared
 * beside the checkout) and finds none.
 *
 * Every such skip says the same words, so that scripts/test.sh can count
 * them and say the count on its closing line: a run that skipped them
 * passes without having read a real table, and on CI, where the tables
 * are there, that is a failure.  A test that needs them skips with
 * PDXKEEP_SKIP_WITHOUT_SHARED_DATA, never with words of its own.
 */
#ifndef PDXKEEP_TESTS_SUPPORT_SHARED_DATA_H
#define PDXKEEP_TESTS_SUPPORT_SHARED_DATA_H

#include <gtest/gtest.h>

/* What test.sh counts (keep the two the same). */
#define PDXKEEP_NO_SHARED_DATA "no shared test data at "

/* Ends the test as skipped; `where` is the folder looked in. */
#define PDXKEEP_SKIP_WITHOUT_SHARED_DATA(where) GTEST_SKIP() << PDXKEEP_NO_SHARED_DATA << (where)

#endif
