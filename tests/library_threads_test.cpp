// Several sessions side by side in one process: four threads each update
// their own quillan-board through the library, with a sink of their own.
// Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillan/quillan.h"
#include "tests/e2e/board_session.h"

namespace {

struct Outcome {
    bool identified = false;
    bool updated = false;
    std::string error;
    uint64_t last_done = 0;
    uint64_t total = 0;
    int versions = 0;
    int timeouts = 0;
};

void update_one(const std::string& port_name, const quillan::Image& image, Outcome& out)
{
    auto port = quillan::Port::open(port_name);
    if (!port || !port->configure(115200)) {
        out.error = "port";
        return;
    }
    quillan::Session session(std::move(port).value(), [&out](const quillan::Event& e) {
        if (const auto* w = std::get_if<quillan::event::BlockWritten>(&e)) {
            out.last_done = w->bytes_done;
            out.total = w->bytes_total;
        } else if (std::holds_alternative<quillan::event::VersionSeen>(e)) {
            ++out.versions;
        } else if (std::holds_alternative<quillan::event::ReplyTimeout>(e)) {
            ++out.timeouts;
        }
    });
    const auto state = quillan::identify(session, {.tries = 3});
    out.identified = state.ok();
    if (!state) return;
    const auto done = quillan::update(session, *state, image, {.verify = true});
    out.updated = done.ok();
    if (!done) out.error = done.error().message;
}

TEST(LibraryThreads, FourBoardsUpdatedFromFourThreads)
{
    constexpr int N = 4;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<BoardSession>> boards;
    std::vector<quillan::Image> images;
    for (int i = 0; i < N; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        boards.push_back(std::make_unique<BoardSession>(*dirs.back(), std::vector<std::string>{"--state", i % 2 ? "app" : "boot"},
                                                        patterned_flash()));
        // Images of different sizes, one with a partial last block.
        const auto bytes = image_bytes(4096 + 1000 * static_cast<size_t>(i), static_cast<uint32_t>(i + 1));
        auto image = quillan::load_image(bytes, quillan::ImageFormat::raw);
        ASSERT_TRUE(image);
        images.push_back(std::move(image).value());
    }
    std::vector<Outcome> outcomes(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back(update_one, boards[static_cast<size_t>(i)]->port(), std::cref(images[static_cast<size_t>(i)]),
                             std::ref(outcomes[static_cast<size_t>(i)]));
    for (auto& t : threads) t.join();

    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = outcomes[i];
        EXPECT_TRUE(o.identified) << o.error;
        EXPECT_TRUE(o.updated) << o.error;
        EXPECT_EQ(o.timeouts, 0);
        EXPECT_GE(o.versions, 2);  // before, and after the application start
        const size_t blocks = (images[i].bytes.size() + 127) / 128;
        EXPECT_EQ(o.total, blocks * 128);
        EXPECT_EQ(o.last_done, o.total);
        const std::vector<uint8_t> flash = boards[i]->flash();
        ASSERT_EQ(flash.size(), FLASH_BYTES);
        const size_t at = quillan::app_start - FLASH_BASE_ADDR;
        EXPECT_TRUE(std::equal(images[i].bytes.begin(), images[i].bytes.end(), flash.begin() + static_cast<long>(at)));
        // The rest of the partial last block is erased flash.
        for (size_t k = images[i].bytes.size(); k < blocks * 128; ++k) EXPECT_EQ(flash[at + k], 0xFF);
    }
}

// A session waiting on a silent board is stopped from another thread: the
// wait ends at its next look, not after the ten tries' 30 s, the call fails
// as for a lost port, and every later call fails at once without sending.
TEST(LibraryThreads, PortInterruptedFromAnotherThread)
{
    TempDir dir;
    BoardSession board(dir, {"--silent"});
    auto port = quillan::Port::open(board.port());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->configure(115200));
    quillan::Session session(std::move(port).value());

    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&session] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        session.interrupt();
    });
    const auto state = quillan::identify(session, {.tries = 10});
    stopper.join();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, quillan::Errc::port_lost);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    const auto again = quillan::erase_sector(session, 0x08010000);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, quillan::Errc::port_lost);
    for (const std::string& request : board.requests()) EXPECT_EQ(request, "version");
}

// Waits that have no end of their own: a session without time-outs on a
// silent board, and a serving station without a stop condition. An
// interrupt from another thread wakes each at once (well inside the bound,
// which only leaves room for a loaded machine) and the call fails as for a
// lost port.
TEST(LibraryThreads, InterruptWakesAWaitWithoutEnd)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<quillan::Result<void>(quillan::Session&)> call;
        quillan::SessionOptions options;
    };
    const Case cases[] = {
        {"read without time-out",
         [](quillan::Session& s) -> quillan::Result<void> {
             const auto block = quillan::read_block(s, 0x08010000);
             if (!block) return block.error();
             return {};
         },
         {.no_timeout = true}},
        {"serve without a stop condition", [](quillan::Session& s) { return quillan::serve(s); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BoardSession board(dir, {"--silent"});
        auto port = quillan::Port::open(board.port());
        ASSERT_TRUE(port && port->configure(115200));
        quillan::Session session(std::move(port).value(), {}, c.options);
        std::atomic<int64_t> interrupted_at{0};
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            interrupted_at = std::chrono::steady_clock::now().time_since_epoch().count();
            session.interrupt();
        });
        const auto result = c.call(session);
        const auto woke = std::chrono::steady_clock::now().time_since_epoch().count();
        stopper.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, quillan::Errc::port_lost);
        EXPECT_LT(std::chrono::steady_clock::duration(woke - interrupted_at.load()), 1s);
    }
}

}  // namespace
