// Placeholder until the file service lands.
#include "station/file_service.h"

uint32_t transfer_remaining = 0;
float transfer_progress = 0;

void serve_file_request() {}
