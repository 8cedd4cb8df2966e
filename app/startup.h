// Program entry, start-up and shutdown.
#pragma once

struct Link;
struct RunOptions;

// Prints the banner, opens and configures the port, starts the timers and
// attaches the link to the port; false when the port could not be used.
bool init_local_system(Link& link, const RunOptions& options);
// The whole run: parse, start up, select the run, shut down. Returns the exit status.
int quillan_main(int argc, char** argv);
