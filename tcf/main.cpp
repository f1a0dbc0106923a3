/* The brelt program: a TCF server for the development host. */
#include "framework.h"

int main(int argc, char ** argv) { return brelt_main(argc, argv); }
