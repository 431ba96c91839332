/*
 * Defines the one application record, value-initialised before main runs.
 */
#include "core/main_bb.h"

MainBB main_bb{};
