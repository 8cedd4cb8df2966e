// Placeholder until the serve loop lands.
#include "station/serve.h"

void serve_loop() {}
