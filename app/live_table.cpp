#include "app/live_table.h"

#include "app/console_out.h"
#include "app/summary_table.h"
#include "quillan/board.h"

namespace {

uint64_t blocks(uint64_t bytes) { return (bytes + quillan::block_size - 1) / quillan::block_size; }

}  // namespace

std::string LiveTable::frame(const std::vector<std::string>& above, const std::vector<TableRow>& rows)
{
    std::vector<std::vector<std::string>> cells = {{"PORT", "STATE", "BLOCKS", "RATE", "RETRIES"}};
    for (const TableRow& r : rows) {
        cells.push_back({r.port, r.state,
                         std::to_string(blocks(r.bytes_done)) + " / " + std::to_string(blocks(r.bytes_total)),
                         r.rate > 0 ? formatted("%.0f B/s", r.rate) : "-", std::to_string(r.retries)});
    }
    // A line wider than the terminal would wrap, and the next drawing would
    // start too low.
    const auto line = [this](std::string text) {
        if (columns_ > 1 && text.size() >= columns_) text.resize(columns_ - 1);
        return "\r" + text + "\x1b[K\n";
    };
    std::string out;
    if (drawn_ > 0) out += formatted("\x1b[%uA", static_cast<unsigned>(drawn_));
    for (const std::string& text : above) {
        size_t from = 0;
        while (from < text.size()) {
            const size_t end = text.find_first_of("\r\n", from);
            const std::string piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
            if (!piece.empty()) out += line(piece);
            if (end == std::string::npos) break;
            from = end + 1;
        }
    }
    const std::vector<std::string> table = aligned_rows(cells);
    for (const std::string& text : table) out += line(text);
    drawn_ = table.size();
    return out;
}
