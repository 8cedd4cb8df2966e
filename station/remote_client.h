// The master's side of the file service. Each returns the exit status:
// 0 done, EXIT_FAILED on any failure.
#pragma once

#include <cstdint>

uint8_t remote_put_file(const char* name);
uint8_t remote_get_file(const char* name);
uint8_t remote_remove_file(const char* name);
uint8_t remote_list_dir(const char* name);
// 1 when the other station acknowledged, 0 otherwise.
uint8_t bus_role_change();
