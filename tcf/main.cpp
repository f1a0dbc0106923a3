/* The brelt program: a TCF server for the development host, with the services its build adds. */
#include "brelt_services.h"
#include "framework.h"

int main(int argc, char ** argv) {
    brelt_add_build_services();
    return brelt_main(argc, argv);
}
