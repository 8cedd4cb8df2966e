#pragma once

// Serves requests from a master until the user presses q.
void serve_loop();
