/*
 * Turns the state of all boards into one string of terminal text and prints nothing itself. Each
 * frame moves the cursor up over the last table, writes the error lines there, draws the counts
 * and rows anew and clears what is left below. The height kept in drawn_ links the calls, so every
 * returned string must reach the terminal, in order.
 */
#include "app/live_table.h"

#include "app/console_out.h"
#include "app/summary_table.h"
#include "quillan/board.h"

namespace {

// Rounds up, so a partly filled last block counts as one; zero bytes give zero.
uint64_t blocks(uint64_t bytes) { return (bytes + quillan::block_size - 1) / quillan::block_size; }

// Failed is tested first, so a row with both flags counts once and the subtraction cannot go below
// zero. The rate sums boards still at work.
std::string counts_line(const std::vector<TableRow>& rows)
{
    unsigned done = 0;
    unsigned failed = 0;
    double rate = 0;
    for (const TableRow& r : rows) {
        if (r.failed) ++failed;
        else if (r.finished) ++done;
        else rate += r.rate;
    }
    const auto n = static_cast<unsigned>(rows.size());
    return formatted("%u boards: %u done, %u failed, %u at work, %.0f B/s in all", n, done, failed, n - done - failed,
                     rate);
}

}  // namespace

std::string LiveTable::frame(const std::vector<std::string>& above, const std::vector<TableRow>& rows)
{
    // The counts, the column names and the line the cursor rests on take
    // three of the terminal's lines; the rows get the rest.
    const size_t room = size_.rows > 4 ? size_.rows - 3 : 1;
    std::vector<const TableRow*> shown;
    for (const TableRow& r : rows)
        if (rows.size() <= room || !r.finished) shown.push_back(&r);
    size_t more = 0;
    // The last line goes to the "more" text: with room for 10 and 14 rows to show, 9 stay and more
    // is 5.
    if (shown.size() > room) {
        more = shown.size() - (room - 1);
        shown.resize(room - 1);
    }
    std::vector<std::vector<std::string>> cells = {{"PORT", "STATE", "BLOCKS", "RATE", "RETRIES"}};
    for (const TableRow* r : shown) {
        cells.push_back({r->port, r->state,
                         std::to_string(blocks(r->bytes_done)) + " / " + std::to_string(blocks(r->bytes_total)),
                         r->rate > 0 ? formatted("%.0f B/s", r->rate) : "-", std::to_string(r->retries)});
    }
    // A line wider than the terminal would wrap, and the next drawing would
    // start too low.
    const auto line = [this](std::string text) {
        if (size_.columns > 1 && text.size() >= size_.columns) text.resize(size_.columns - 1);
        return "\r" + text + "\x1b[K\n";
    };
    std::string out;
    // Skipped on the first drawing, since terminals take a move of 0 as 1.
    if (drawn_ > 0) out += formatted("\x1b[%uA", static_cast<unsigned>(drawn_));
    for (const std::string& text : above) {
        size_t from = 0;
        while (from < text.size()) {
            // Splitting at either character and dropping empty pieces keeps "\r\n" from leaving a
            // blank line.
            const size_t end = text.find_first_of("\r\n", from);
            const std::string piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
            if (!piece.empty()) out += line(piece);
            if (end == std::string::npos) break;
            from = end + 1;
        }
    }
    std::vector<std::string> table = aligned_rows(cells);
    table.insert(table.begin(), counts_line(rows));
    if (more > 0) table.push_back(formatted("... and %u more at work", static_cast<unsigned>(more)));
    for (const std::string& text : table) out += line(text);
    out += "\x1b[J";  // a shorter drawing leaves nothing of the last one below it
    // The error lines are not counted, so the next frame starts below them and they stay on
    // screen.
    drawn_ = table.size();
    return out;
}
