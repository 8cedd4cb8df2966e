/*
 * Gathers text in held_ and writes it in one piece at a line feed or once the interval has passed;
 * due() tells when hand_over() is needed without new text.
 */
#include "app/console_batch.h"

void ConsoleBatch::add(std::string_view text)
{
    held_ += text;
    if (text.find('\n') != std::string_view::npos || !last_ || Clock::now() - *last_ >= interval_) hand_over();
}

void ConsoleBatch::hand_over()
{
    if (held_.empty()) return;
    last_ = Clock::now();
    std::fwrite(held_.data(), 1, held_.size(), stream_);
    std::fflush(stream_);
    held_.clear();
}

std::optional<ConsoleBatch::Clock::time_point> ConsoleBatch::due() const
{
    if (held_.empty()) return std::nullopt;
    return last_ ? *last_ + interval_ : Clock::now();
}
