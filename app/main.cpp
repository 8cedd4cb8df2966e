/*
 * Hands the command line to quillan_main and returns its exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return quillan_main(argc, argv); }
