// The master's side of the file service: put, get, list and remove files on
// a serving station, and hand the bus role over. Each file operation returns
// true when it was done, false on any failure (its message printed).
#pragma once

#include <cstdint>

struct Link;

// With verify, the serving station's copy is checked afterwards by its size
// and CRC-32 (a station that cannot check files fails the operation).
bool remote_put_file(Link& link, const char* name, bool verify);
bool remote_get_file(Link& link, const char* name, bool verify);
bool remote_remove_file(Link& link, const char* name);
bool remote_list_dir(Link& link, const char* name);
// True when the other station acknowledged.
bool bus_role_change(Link& link);
