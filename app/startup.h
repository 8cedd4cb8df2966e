// Program entry, start-up and shutdown.
#pragma once

#include <string>

#include "host/serial_w32.h"

extern SerialHandle the_port;
extern std::string open_path;

bool init_local_system();
// The whole run: parse, start up, select the run, shut down. Returns the exit status.
int quillan_main(int argc, char** argv);
