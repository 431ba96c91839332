// Board reboot.
#pragma once

// Reboots the board: the reboot command first, then the reboot line (pin 84)
// as a last resort. Returns only while the reboot has not taken effect: 0, or
// -1 when the GPIO device cannot be opened.
int reboot_set();
