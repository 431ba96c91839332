#include <gtest/gtest.h>
#include "app/log.h"
#include "support/temp_board.h"
TEST(Log, Placeholder) { testing_support::TempBoard b; log_write(LogDest::SD, "x\n"); }
