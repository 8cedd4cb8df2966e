/*
 * Reads the image file named in the options, puts a load error into console words, and describes a
 * loaded image in one line. The caller asks is_update_run first and loads only when it says yes;
 * an empty result ends the run.
 */
#include "app/run_image.h"

#include "app/console_out.h"
#include "app/console_text.h"
#include "app/options.h"
#include "quillan/catalogue.h"

// Serving and a role change win over an update, in step with the order in run_operation, so
// neither loads an image.
bool is_update_run(const RunOptions& o) { return o.update && !o.serve && !o.role_change; }

std::optional<quillan::Image> load_run_image(const RunOptions& o, ConsoleOut& console)
{
    auto image = quillan::load_image(o.file_name);
    if (image) return std::move(image).value();
    const quillan::Error& e = image.error();
    switch (e.code) {
    case quillan::Errc::image_too_large: console.out(formatted("\n%s\n", e.message.c_str())); break;
    case quillan::Errc::file_open_failed:
        console.out(formatted("opening local file <%s> for reading...\n\r", o.file_name));
        console.out(console_words(quillan::Failure::local_file_open_failed));
        console.err(e.message + "\n");
        break;
    case quillan::Errc::file_read_failed:
        console.out(console_words(quillan::Failure::image_read_failed));
        console.err(e.message + "\n");
        break;
    default: console.out(formatted("%s\n\r", e.message.c_str())); break;
    }
    // Reached for every error code, so the error and its message are recorded whichever words were
    // printed above.
    console.error(e);
    console.failure(e.message);
    return std::nullopt;
}

std::string image_line(const RunOptions& o, const quillan::Image& image)
{
    return formatted("Image %s: %lu bytes, CRC-32 0x%08lX", o.file_name, static_cast<unsigned long>(image.bytes.size()),
                     static_cast<unsigned long>(quillan::image_crc32(image)));
}
