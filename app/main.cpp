/*
 * Hands the process entry to dashcam_main and returns its result.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return dashcam_main(argc, argv); }
