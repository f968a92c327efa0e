/*
 * Checks that run_process hands back a child's standard output, newline included, and exit status.
 */
#include <gtest/gtest.h>
#include "process.h"
TEST(Smoke, Runs) { auto r = run_process({"/bin/echo", "hi"}); EXPECT_EQ(r.out, "hi\n"); EXPECT_EQ(r.exit_status, 0); }
