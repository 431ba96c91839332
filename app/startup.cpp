#include "app/startup.h"

int dashcam_main(int, char**) { return 0; }
