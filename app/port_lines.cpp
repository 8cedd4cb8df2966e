/*
 * Cuts each port's text into prefixed whole lines and passes them to one LineMux, whose mutex lets
 * several threads write. Each PortLines gathers unfinished text in its own unlocked strings, one
 * per stream, until a line end arrives or finish() supplies one. Standard output then waits in a
 * batch, while standard error is written at once.
 */
#include "app/port_lines.h"

#include <utility>

void LineMux::write(FILE* stream, const std::string& lines)
{
    std::lock_guard lock(mutex_);
    if (table_) {
        if (stream == stderr) held_.push_back(lines);
        return;
    }
    if (stream == stdout) {
        out_.add(lines);
        return;
    }
    // The waiting output goes first, so that an error line does not overtake output written before
    // it.
    out_.hand_over();
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fflush(stream);
}

void LineMux::hand_over_due()
{
    std::lock_guard lock(mutex_);
    if (const auto due = out_.due(); due && *due <= ConsoleBatch::Clock::now()) out_.hand_over();
}

std::optional<ConsoleBatch::Clock::time_point> LineMux::due()
{
    std::lock_guard lock(mutex_);
    return out_.due();
}

void LineMux::hand_over()
{
    std::lock_guard lock(mutex_);
    out_.hand_over();
}

std::vector<std::string> LineMux::take_held()
{
    std::lock_guard lock(mutex_);
    // The exchange empties the list, so each held line is taken once.
    return std::exchange(held_, {});
}

PortLines::PortLines(LineMux& mux, std::string prefix, FailureSink on_failure)
    : mux_(mux), prefix_(std::move(prefix)), on_failure_(std::move(on_failure))
{
}

// A line ends at a line feed or a carriage return; "\n\r" and "\r\n" within
// one piece of text end one line, as the console shows them.
void PortLines::add(FILE* stream, std::string& partial, std::string_view text)
{
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        partial += c;
        if (c != '\n' && c != '\r') continue;
        // With the prefix "[a] ", the text "x\n\ry" writes "[a] x\n\r" and keeps "y" for later;
        // "\n\n" ends two lines, as only a different second character joins the first.
        if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r') && text[i + 1] != c)
            partial += text[++i];
        lines += prefix_;
        lines += partial;
        partial.clear();
    }
    if (!lines.empty()) mux_.write(stream, lines);
}

void PortLines::finish()
{
    if (!out_partial_.empty()) add(stdout, out_partial_, "\n");
    if (!err_partial_.empty()) add(stderr, err_partial_, "\n");
}
