// Rostell: the LTE modem dialer.
#include "rostell_main.h"

int main(int argc, char** argv) { return cellular::RostellMain(argc, argv); }
