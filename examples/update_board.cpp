// Updates a board's firmware from an image file and shows the progress:
//   update_board PORT IMAGE [RATE]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <quillan/quillan.h>

// Loads the image, opens the port, identifies the board and passes what that found to the update,
// each step running only if the one before succeeded. The callback given to the session prints
// progress along the way. Exit status is 2 for missing arguments, 1 for a failed step and 0 once
// updated.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT IMAGE [RATE]\n", argv[0]);
        return 2;
    }
    // Read before the port is opened, so an unreadable image ends the run with the board
    // untouched.
    const auto image = quillan::load_image(argv[2]);
    if (!image) {
        std::fprintf(stderr, "%s: %s\n", argv[2], image.error().message.c_str());
        return 1;
    }
    const auto rate = static_cast<uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 115200);
    // Progress only; every other event goes unshown.
    auto opened = quillan::open_session(argv[1], rate, [](const quillan::Event& e) {
        // The carriage return redraws one line in place, which is why the later messages start
        // with a newline.
        if (const auto* w = std::get_if<quillan::event::BlockWritten>(&e))
            std::printf("\r%llu of %llu bytes", static_cast<unsigned long long>(w->bytes_done),
                        static_cast<unsigned long long>(w->bytes_total));
        else if (const auto* v = std::get_if<quillan::event::VersionSeen>(&e))
            std::printf("board: %s\n", v->text.c_str());
    });
    if (!opened) {
        std::fprintf(stderr, "cannot use the port %s: %s\n", argv[1], opened.error().message.c_str());
        return 1;
    }
    // Refers into opened, which must outlive each use of the session.
    quillan::Session& session = *opened;
    const auto state = quillan::identify(session, {.tries = 3});
    if (!state) {
        std::fprintf(stderr, "no board answers on %s\n", argv[1]);
        return 1;
    }
    const auto done = quillan::update(session, *state, *image, {.verify = true});
    if (!done) {
        std::fprintf(stderr, "\nupdate failed: %s\n", done.error().message.c_str());
        return 1;
    }
    std::printf("\nupdated\n");
    return 0;
}
