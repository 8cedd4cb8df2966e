// The console's words for the port listing and a port picked by identity.
#pragma once

#include <string>
#include <vector>

#include "app/console_out.h"
#include "quillan/ports.h"

// --list-ports: one aligned row per port on stdout.
void print_port_list(const std::vector<quillan::PortInfo>& ports);
// The selector's one port into `path`; false after naming the candidates on
// the console's standard error when none or several match.
bool select_port(const char* selector, const std::vector<quillan::PortInfo>& ports, std::string& path, ConsoleOut& console);
