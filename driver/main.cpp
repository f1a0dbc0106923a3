// dravix: a compiler driver started under the name of the tool it stands for.
#include "driver_main.h"

int main(int argc, char** argv) { return dravix::driverMain(argc, argv); }
