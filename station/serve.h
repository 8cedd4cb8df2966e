#pragma once

// Serves requests from a master until the user presses q.
void serve_loop();
// Builds the reply to the complete request in rx_frame in tx_frame, header
// included; the loop then sends it.
void serve_build_reply();
