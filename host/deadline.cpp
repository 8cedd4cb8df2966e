#include "host/counter.h"
#include "quillan/deadline.h"

namespace quillan {

using namespace detail;

void pause(std::chrono::milliseconds d)
{
    // Sleeps for what is left, so that an early wake-up does not end the pause.
    const Deadline end = Deadline::after(d);
    while (!end.expired()) counter_sleep_ms(static_cast<uint32_t>(end.remaining().count()));
}

}  // namespace quillan
