// Placeholder until the remote client lands.
#include "station/remote_client.h"

#include "app/exit_status.h"

// Each file call returns EXIT_FAILED without looking at its name; bus_role_change returns 0, its
// value for no acknowledgement.
uint8_t remote_put_file(const char*) { return EXIT_FAILED; }
uint8_t remote_get_file(const char*) { return EXIT_FAILED; }
uint8_t remote_remove_file(const char*) { return EXIT_FAILED; }
uint8_t remote_list_dir(const char*) { return EXIT_FAILED; }
uint8_t bus_role_change() { return 0; }
