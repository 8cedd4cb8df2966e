// Arbitrary complete request frames to the serving side, in a scratch
// directory: every reply fits a frame, and no name reaches outside the
// directory (the sanitizers see any stray access). The directory holds a
// link to a file outside, a link to a folder outside, a dangling link out, a
// FIFO and a subfolder: after every input the folder outside is exactly as
// it was, and a call that blocks (on the FIFO) ends the run as a time-out
// (-timeout in scripts/fuzz.sh).
//
// Input: records of seven header bytes (station A, station B, seq, class,
// command, length high, length low) followed by the data; the length is taken
// modulo 503 and cut to the bytes left.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/link.h"
#include "station/serve.h"

using namespace quillan::detail;  // the library's internals, which these are written against

namespace {

std::string scratch;
// Beside the served directory; nothing in it may change.
std::string outside;
constexpr char VICTIM_TEXT[] = "outside the served folder";

void put_file(const char* name, size_t n)
{
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    for (size_t i = 0; i < n; ++i) std::fputc(static_cast<int>(i * 31 + 7) & 0xFF, f);
    std::fclose(f);
}

// Empties the directory but for the files every input starts with.
void reset_directory()
{
    DIR* d = opendir(".");
    if (!d) std::abort();
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "sub") names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) std::remove(n.c_str());
    mkdir("sub", 0700);
    put_file("a.bin", 1000);
    put_file("empty.bin", 0);
    put_file("sub/b.bin", 600);
    if (symlink((outside + "/victim").c_str(), "v") != 0 || symlink(outside.c_str(), "out") != 0 ||
        symlink((outside + "/new").c_str(), "dangling") != 0 || mkfifo("fifo", 0600) != 0)
        std::abort();
}

// The folder outside holds the victim file and an empty folder, as at start.
void check_outside()
{
    DIR* d = opendir(outside.c_str());
    if (!d) std::abort();
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{"folder", "victim"}) std::abort();
    if (rmdir((outside + "/folder").c_str()) != 0 || mkdir((outside + "/folder").c_str(), 0700) != 0)
        std::abort();  // it was not empty
    struct stat st {};
    if (lstat((outside + "/victim").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    std::FILE* f = std::fopen((outside + "/victim").c_str(), "rb");
    if (!f) std::abort();
    char text[sizeof VICTIM_TEXT + 1] = {};
    const size_t n = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    if (n != sizeof VICTIM_TEXT - 1 || std::strcmp(text, VICTIM_TEXT) != 0) std::abort();
}

void remove_scratch()
{
    if (chdir("/") != 0) return;
    const std::string cmd = "rm -rf '" + scratch + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/quillan-fuzz-serve-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    scratch = tmpl;
    outside = scratch + "/outside";
    const std::string served = scratch + "/served";
    if (mkdir(outside.c_str(), 0700) != 0 || mkdir((outside + "/folder").c_str(), 0700) != 0 ||
        mkdir(served.c_str(), 0700) != 0 || chdir(served.c_str()) != 0)
        std::abort();
    std::FILE* f = std::fopen((outside + "/victim").c_str(), "wb");
    if (!f || std::fputs(VICTIM_TEXT, f) < 0 || std::fclose(f) != 0) std::abort();
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    reset_directory();
    // As start-up leaves the link (no port: the replies are checked, not sent),
    // and a station that has answered nothing yet.
    auto link = std::make_unique<Link>();
    link_init(*link, false);
    auto station = std::make_unique<ServingStation>();

    size_t pos = 0;
    while (size - pos >= 7) {
        const uint8_t* h = data + pos;
        pos += 7;
        uint16_t len = static_cast<uint16_t>((h[5] << 8 | h[6]) % (FRAME_MAX_DATA + 1));
        if (len > size - pos) len = static_cast<uint16_t>(size - pos);

        std::vector<uint8_t> wire = {FRAME_START_BYTE, h[0], h[1], h[2], h[3], h[4],
                                     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        wire.insert(wire.end(), data + pos, data + pos + len);
        pos += len;
        const uint16_t crc = crc16(wire.data(), wire.size());
        wire.push_back(static_cast<uint8_t>(crc >> 8));
        wire.push_back(static_cast<uint8_t>(crc));

        FrameResult res = FRAME_PENDING;
        for (uint8_t b : wire) res = link_feed_byte(*link, b);
        if (res != FRAME_COMPLETE) std::abort();

        serve_build_reply(*station, link->rx_frame, link->tx_frame, {});  // no reporter: the events would only slow the run down
        const FrameBuffer& reply = link->tx_frame;
        if (reply.length() > FRAME_MAX_DATA) std::abort();
        if (reply[FRAME_STATION_A] != h[1] || reply[FRAME_STATION_B] != h[0]) std::abort();
        frame_seal(link->tx_frame);
    }
    station.reset();  // closes what the requests left open
    check_outside();
    return 0;
}
