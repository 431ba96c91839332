#pragma once
// The process entry of the recorder. Never returns on the board.
int dashcam_main(int argc, char** argv);
