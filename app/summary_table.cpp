/*
 * Builds the closing text of a run with several ports as one string. summary_text goes through the
 * outcomes once, making a row of cells from each and grouping the ports by status, then has
 * aligned_rows pad the table. The failures and one closing sentence follow; that sentence depends
 * on how many boards failed and, when none did, on how many different statuses occurred. No state
 * is kept between calls.
 */
#include "app/summary_table.h"

#include <algorithm>
#include <map>

#include "app/console_out.h"
#include "report/exit_status.h"
#include "app/console_text.h"

namespace {

// A board's version text, as the board sent it: shown printable.
std::string or_dash(const std::string& s) { return s.empty() ? "-" : printable(s); }

// Shared by the RESULT column and the list of failures, so both give the same reason, and neither
// ends in a bare colon when the outcome has none.
std::string failure_text(const PortOutcome& o)
{
    return o.failure.empty() ? std::string("the operation failed") : o.failure;
}

// Failure is tested first, so it shows the same way for updates and readouts. An update with any
// other status reads "updated"; only the STATUS column then tells such rows apart.
std::string result_text(const PortOutcome& o, bool readout)
{
    if (o.status == EXIT_FAILED) return "FAILED: " + failure_text(o);
    if (!readout) return "updated";
    return o.status == EXIT_DONE ? "read" : "read, application not started";
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

// Takes two passes, because no row can be padded before the widest cell of each column is known.
// Widths count bytes, not screen columns.
std::vector<std::string> aligned_rows(const std::vector<std::vector<std::string>>& cells)
{
    std::vector<size_t> width;
    for (const auto& row : cells) {
        // Rows may differ in length: the list of widths only grows, so a short row never drops a
        // column found earlier.
        width.resize(std::max(width.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    std::vector<std::string> rows;
    for (const auto& row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding, so lines carry no trailing blanks. With
            // "/dev/ttyUSB0" (12) as the widest port, "PORT" is followed by 12 - 4 + 2 = 10
            // spaces.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        rows.push_back(line);
    }
    return rows;
}

std::string summary_text(std::span<const PortOutcome> outcomes, bool readout, const std::string& image)
{
    std::vector<std::vector<std::string>> cells = {
        {"PORT", "BEFORE", "AFTER", "BYTES", "TIME", "RETRIES", "STATUS", "RESULT"}};
    std::vector<uint8_t> statuses;
    // Points into the caller's outcomes, which must stay in place until the text is built.
    std::vector<const PortOutcome*> failed;
    // Ordered by status, so the closing sentence lists statuses in ascending order, with the ports
    // of each in the order given.
    std::map<uint8_t, std::vector<std::string>> by_status;
    for (const PortOutcome& o : outcomes) {
        cells.push_back({o.port, or_dash(o.version_before), or_dash(o.version_after), std::to_string(o.bytes),
                         formatted("%.1f s", o.seconds), std::to_string(o.retries), std::to_string(o.status),
                         result_text(o, readout)});
        statuses.push_back(o.status);
        by_status[o.status].push_back(o.port);
        if (o.status == EXIT_FAILED) failed.push_back(&o);
    }
    std::string text = "\nSummary:\n";
    if (!image.empty()) text += image + "\n";
    for (const std::string& row : aligned_rows(cells)) text += row + "\n";
    // Among many rows the failures are gathered at the end, each with its reason.
    for (const PortOutcome* o : failed) text += o->port + " failed: " + failure_text(*o) + "\n";
    const uint8_t status = combined_status(statuses);
    const auto n = static_cast<unsigned>(outcomes.size());
    if (failed.size() == outcomes.size()) {
        text += formatted("All %u boards failed; exit status %u\n", n, static_cast<unsigned>(status));
    } else if (!failed.empty()) {
        text += formatted("%u of %u boards succeeded, %u failed; exit status %u\n",
                          static_cast<unsigned>(n - failed.size()), n, static_cast<unsigned>(failed.size()),
                          static_cast<unsigned>(status));
    } else if (by_status.size() == 1) {
        text += formatted("All %u boards ended with status %u; exit status %u\n", n, static_cast<unsigned>(status),
                          static_cast<unsigned>(status));
    } else {
        std::string parts;
        // With a and b at status 1 and c at status 2 this gives "status 1: a, b; status 2: c". The
        // temporary from joined lives until the statement ends, so its c_str() stays valid while
        // formatting.
        for (const auto& [s, names] : by_status)
            parts += formatted("%sstatus %u: %s", parts.empty() ? "" : "; ", static_cast<unsigned>(s), joined(names).c_str());
        text += formatted("None failed, but the boards ended differently (%s); exit status %u\n", parts.c_str(),
                          static_cast<unsigned>(status));
    }
    return text;
}
