// One simulated board on a pty for a whole-run test: started with a flash file
// and a log in a scratch directory, driven by the real quillan binary.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"

#ifndef QUILLAN_BOARD_BIN
#error "the simulated board is needed for these tests"
#endif

constexpr uint32_t FLASH_BASE_ADDR = 0x08000000;
constexpr size_t FLASH_BYTES = 0x100000;

class BoardSession {
public:
    // Starts the board; `flash` (if not empty) is its flash content at start.
    BoardSession(const TempDir& dir, const std::vector<std::string>& options,
                 const std::vector<uint8_t>& flash = {})
        : dir_(dir)
    {
        if (!flash.empty()) write_file(flash_path(), flash);
        std::vector<std::string> argv = {QUILLAN_BOARD_BIN, "--flash", flash_path(), "--log", log_path(),
                                         "--reboot-ms", "5"};
        argv.insert(argv.end(), options.begin(), options.end());
        board_ = std::make_unique<Process>(argv);
        port_ = board_->first_line(std::chrono::seconds(10));
    }
    ~BoardSession() { stop(); }

    const std::string& port() const { return port_; }

    // Runs quillan on the board's line with these options.
    RunResult run(const std::vector<std::string>& options,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        std::vector<std::string> argv = {QUILLAN_BIN, "-p", port_};
        argv.insert(argv.end(), options.begin(), options.end());
        return run_program(argv, dir_.path(), limit);
    }

    // Ends the board, which writes its flash file back.
    void stop()
    {
        if (!board_) return;
        board_->close_stdin();
        board_->wait(std::chrono::seconds(10));
        board_.reset();
    }

    std::vector<uint8_t> flash() { stop(); return read_file(flash_path()); }

    // The board dies on the spot: its end of the line is gone.
    void kill_board()
    {
        if (!board_) return;
        board_->signal(SIGKILL);
        board_->wait(std::chrono::seconds(10));
        board_.reset();
    }

    // The requests the board received, one "<kind>[ <addr>]" each.
    std::vector<std::string> requests()
    {
        stop();
        std::vector<std::string> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string t, dir, kind, word, addr;
            words >> t >> dir >> kind;
            if (dir != "rx") continue;
            while (words >> word)
                if (word.rfind("addr=", 0) == 0) addr = word.substr(5);
            out.push_back(addr.empty() ? kind : kind + " " + addr);
        }
        return out;
    }

    std::string flash_path() const { return dir_.file("flash.bin"); }
    std::string log_path() const { return dir_.file("board.log"); }

private:
    const TempDir& dir_;
    std::unique_ptr<Process> board_;
    std::string port_;
};

// A flash that is neither erased nor zero, so that erasing and programming show.
inline std::vector<uint8_t> patterned_flash()
{
    std::vector<uint8_t> f(FLASH_BYTES);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 3) & 0x7F;
    return f;
}

// Deterministic image bytes that are never a whole block of 0xFF.
inline std::vector<uint8_t> image_bytes(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// What one verified update of a board in its application left: the run, the
// board's requests and its flash.
struct Flashed {
    RunResult run;
    std::vector<std::string> requests;
    std::vector<uint8_t> flash;
};

// Updates a board holding `before` from an image file NAME with CONTENT.
inline Flashed flash_file(const std::string& name, const std::vector<uint8_t>& content,
                          const std::vector<uint8_t>& before)
{
    TempDir dir;
    write_file(dir.file(name), content);
    BoardSession board(dir, {"--state", "app"}, before);
    Flashed f;
    f.run = board.run({"-r", name, "-v"});
    f.requests = board.requests();
    f.flash = board.flash();
    return f;
}

// What a good update does to a board's flash: both application sectors
// erased, the image from 0x08010200 on, the update-done signature.
inline std::vector<uint8_t> flash_after_update(std::vector<uint8_t> flash, const std::vector<uint8_t>& image)
{
    constexpr size_t app_offset = 0x08010200 - FLASH_BASE_ADDR;
    constexpr size_t signature_offset = 0x08010100 - FLASH_BASE_ADDR;
    std::fill(flash.begin() + 0x10000, flash.begin() + 0x40000, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin() + app_offset);
    const uint8_t done[4] = {0xFC, 0xAF, 0xFF, 0xFF};
    std::copy(done, done + 4, flash.begin() + signature_offset);
    return flash;
}
