// A run on several ports at once: each board updated (-r) or read out (-w) by
// a thread and a session of its own, its console lines behind its port's name
// (or a live table on a terminal), then a summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillan/image.h"

struct RunOptions;
class EventStream;
class RunLedger;

// The port's short name: its device path's last part ("ttyUSB0", "COM12").
std::string port_base_name(const std::string& path);
// What a read-out's file name carries for a port: its name, or HOST_PORT for a remote one.
std::string port_file_suffix(const std::string& port);
// Runs every port of the options and returns the combined exit status; an
// update sends every board `image`. With `events`, each port's events and the
// summary also go to the stream. With `ledger`, each board's record goes to
// it once every board is done, and its UUID into `recorded`.
uint8_t run_ports(const RunOptions& options, const quillan::Image* image, EventStream* events, RunLedger* ledger,
                  std::vector<std::string>& recorded);
