/*
 * Defines the shared main_bb object, value-initialised at start-up.
 */
#include "app/main_bb.h"

MainBB main_bb{};
