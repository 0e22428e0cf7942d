// The kernel host daemon of a simulated machine (see vxmachine_main.h).

#include "vxmachine_main.h"

int main(int argc, char** argv) { return machine::vxmachine_main(argc, argv, {}); }
