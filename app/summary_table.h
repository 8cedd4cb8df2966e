// The summary at the end of a run with several ports: a row per port, then
// the run's status and which boards failed.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "report/run_summary.h"

// Rows of equal columns, the first the header; no line ends.
std::vector<std::string> aligned_rows(const std::vector<std::vector<std::string>>& cells);
// The whole summary, lines ending in "\n". readout: the boards were read out
// (-w), not updated; image: the line naming the image every board got, if any.
std::string summary_text(std::span<const PortOutcome> outcomes, bool readout, const std::string& image = "");
