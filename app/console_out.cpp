/*
 * Formats text into strings and carries a run's output, errors and first failure to the console.
 * DirectConsole batches standard output, writes standard error at once, and goes silent when
 * end_on_lost_port() sets ended_.
 */
#include "app/console_out.h"

#include <cstdarg>
#include <cstdio>

#include "app/console_text.h"
#include "quillan/catalogue.h"

namespace {

void vappendf(std::string& text, const char* format, va_list args)
{
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_list again;
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    // n leaves out the closing null: 255 characters still fit, 256 take the second pass.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        const size_t at = text.size();
        // One byte more for the null that vsnprintf writes; the resize below cuts it off again.
        text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
        text.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace

void ConsoleOut::step_failed(quillan::Failure step)
{
    if (ended()) return;
    const std::string_view text = console_words(step);
    if (step_line_) step_line_(step);
    out(text);
    failure(trimmed_line(text));
}

std::string_view trimmed_line(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \n\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \n\r") - first + 1);
}

void DirectConsole::out(std::string_view text)
{
    if (!ended_) batch_.add(text);
}

void DirectConsole::err(std::string_view text)
{
    if (ended_) return;
    // Held output goes first, so that the error does not overtake text printed before it.
    batch_.hand_over();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void DirectConsole::failure(std::string_view text)
{
    if (!failure_) failure_.emplace(text);
}

std::optional<std::pair<quillan::Errc, std::string>> DirectConsole::failed() const
{
    if (!error_) return std::nullopt;
    return std::pair{error_->code, failure_ ? *failure_ : error_->message};
}

void appendf(std::string& text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vappendf(text, format, args);
    va_end(args);
}

std::string formatted(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    vappendf(text, format, args);
    va_end(args);
    return text;
}

void DirectConsole::end_on_lost_port(const quillan::event::PortLost& lost)
{
    if (ended_) return;
    const std::string text = console_text(lost);
    // This has to come before ended_ is set, because out() drops text from then on. The lost port
    // then replaces any earlier failure.
    out(text);
    failure_ = std::string(trimmed_line(text));
    error_ = quillan::make_error(quillan::Errc::port_lost, *failure_);
    ended_ = true;
}
