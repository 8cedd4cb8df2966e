#pragma once

// Serves requests from a master until the user presses q.
void serve_loop();
// Builds the reply to the complete request in rx_frame in tx_frame, header
// included; the loop then sends it.
// A repetition of the request answered last (same sequence number and
// content) gets the same reply without being carried out again.
void serve_build_reply();
// Starts with no request answered.
void serve_forget_requests();
