/*
 * Reads Intel HEX or S-record text into the flat bytes of one flash area. Both text_image_read
 * functions give read_records a source of characters; it cuts them into lines, and record passes
 * each line to the parser of the format. A record is decoded and its length and checksum tested
 * before its data bytes go into the area. The Parser carries what one record means for later ones:
 * the address base, the count of data records and whether the end was seen. The first fault stops
 * the reading.
 */
#include "device/image_text.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "device/image_area.h"

namespace quillan::detail {

namespace {

// The longest record of either format: an Intel HEX record with 255 data
// bytes is ':' and 2 x 260 digits; an S-record at most 'S', its type and 2 x 256.
constexpr size_t MAX_RECORD_CHARS = 521;
// 521 characters less the ':' are 520 digits, so 260 bytes. decode does not check the room in its
// output, so the line limit is what keeps it inside a buffer of this size.
constexpr size_t MAX_RECORD_BYTES = 260;

struct Parser {
    ImageFormat format;
    TextImage& image;
    ImageArea area;
    uint32_t line = 0;
    bool ended = false;
    // Intel HEX: what the extended address records add to a data record's offset.
    uint32_t hex_base = 0;
    // Set by a type 02 record and cleared by a type 04 one. Without either, addresses are linear
    // from 0.
    bool segmented = false;
    // S-record: data records so far, for the count records.
    uint32_t data_records = 0;
};

[[gnu::format(printf, 2, 3)]] bool fail(Parser& p, const char* format, ...)
{
    p.image.fault_line = p.line;
    va_list args;
    va_start(args, format);
    std::vsnprintf(p.image.fault, sizeof p.image.fault, format, args);
    va_end(args);
    return false;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes pairs of hex digits; `first_column` is the 1-based column of text[0].
bool decode(Parser& p, std::string_view text, size_t first_column, uint8_t* out, size_t& count)
{
    for (size_t i = 0; i < text.size(); ++i)
        if (digit_value(text[i]) < 0) return fail(p, "not a hexadecimal digit in column %lu", static_cast<unsigned long>(first_column + i));
    if (text.size() % 2 != 0) return fail(p, "odd number of hexadecimal digits");
    count = text.size() / 2;
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    return true;
}

uint8_t byte_sum(const uint8_t* b, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    return sum;
}

uint32_t be_value(const uint8_t* b, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

// One data byte at `address`; `record_address` names the record in a fault.
bool put_byte(Parser& p, uint64_t address, uint32_t record_address, uint8_t value)
{
    // Bytes go in one at a time because a wrapping segment can split a record over two places.
    const ImageArea::Placed placed = p.area.put(address, {&value, 1});
    if (placed.result == ImageArea::Put::outside)
        return fail(p, "data at 0x%08lx outside 0x%08lx-0x%08lx", static_cast<unsigned long>(record_address),
                    static_cast<unsigned long>(p.area.first()), static_cast<unsigned long>(p.area.last()));
    if (placed.result == ImageArea::Put::overlap)
        return fail(p, "data at 0x%08lx overlaps an earlier record", static_cast<unsigned long>(address));
    return true;
}

bool bad_length(Parser& p) { return fail(p, "wrong byte count for its record type"); }

// :LLAAAATT<data>CC
bool hex_record(Parser& p, std::string_view text)
{
    if (text[0] != ':') return fail(p, "record does not begin with ':'");
    uint8_t b[MAX_RECORD_BYTES];
    size_t n = 0;
    if (!decode(p, text.substr(1), 2, b, n)) return false;
    if (n < 5) return fail(p, "record too short");
    const size_t len = b[0];
    if (len != n - 5)
        return fail(p, "byte count %u does not match the record's %u data bytes", static_cast<unsigned>(len),
                    static_cast<unsigned>(n - 5));
    // All bytes of a record sum to 0 modulo 256. For :0100000041BE the bytes before the checksum
    // sum to 0x42, and 0x100 - 0x42 = 0xBE; for a sum of 0 the cast brings 0x100 back to 0.
    const uint8_t expected = static_cast<uint8_t>(0x100 - byte_sum(b, n - 1));
    if (b[n - 1] != expected)
        return fail(p, "checksum 0x%02X, expected 0x%02X", static_cast<unsigned>(b[n - 1]), static_cast<unsigned>(expected));

    const uint32_t offset = be_value(b + 1, 2);
    const uint8_t* data = b + 4;
    switch (b[3]) {
    case 0x00:
        // With offset 0xFFFF and two bytes, the second goes to hex_base when segmented, and to
        // hex_base + 0x10000 when linear.
        for (size_t i = 0; i < len; ++i) {
            // A segment wraps within its 64 KiB; linear addresses run on.
            const uint64_t address = p.segmented ? p.hex_base + ((offset + i) & 0xFFFF)
                                                 : static_cast<uint64_t>(p.hex_base) + offset + i;
            if (!put_byte(p, address, p.hex_base + offset, data[i])) return false;
        }
        return true;
    case 0x01:
        if (len != 0) return bad_length(p);
        p.ended = true;
        return true;
    case 0x02:
    case 0x04:
        if (len != 2) return bad_length(p);
        p.segmented = b[3] == 0x02;
        // Each such record replaces the base rather than adding to it. A value of 0x0801 gives
        // 0x08010000 with type 04, and 0x1000 gives 0x10000 with type 02.
        p.hex_base = be_value(data, 2) << (p.segmented ? 4 : 16);
        return true;
    case 0x03:
    case 0x05:  // start address: the board starts the application itself
        if (len != 4) return bad_length(p);
        return true;
    default:
        return fail(p, "unknown record type %02X", static_cast<unsigned>(b[3]));
    }
}

// S<type><count><address><data><checksum>
bool srec_record(Parser& p, std::string_view text)
{
    if (text[0] != 'S') return fail(p, "record does not begin with 'S'");
    if (text.size() < 2 || text[1] < '0' || text[1] > '9' || text[1] == '4') return fail(p, "unknown record type");
    const int type = text[1] - '0';
    uint8_t b[MAX_RECORD_BYTES];
    size_t n = 0;
    if (!decode(p, text.substr(2), 3, b, n)) return false;
    if (n < 1) return fail(p, "record too short");
    const size_t count = b[0];
    if (count != n - 1)
        return fail(p, "byte count %u does not match the record's %u bytes", static_cast<unsigned>(count),
                    static_cast<unsigned>(n - 1));
    // The ones' complement of the sum of count, address and data: S104000041BA has 04 + 00 + 00 +
    // 41 = 0x45, and the complement is 0xBA.
    const uint8_t expected = static_cast<uint8_t>(~byte_sum(b, n - 1));
    if (b[n - 1] != expected)
        return fail(p, "checksum 0x%02X, expected 0x%02X", static_cast<unsigned>(b[n - 1]), static_cast<unsigned>(expected));

    // Indexed by the record type. The 0 for type 4 is not used, as that type is refused above; for
    // types 5 and 6 the field holds a record count instead of an address.
    constexpr std::array<size_t, 10> ADDRESS_BYTES = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const size_t address_bytes = ADDRESS_BYTES[static_cast<size_t>(type)];
    // The count covers address, data and checksum, so this also keeps the data length below from
    // wrapping under zero: an S3 record with count 19 has 19 - 4 - 1 = 14 data bytes.
    if (count < address_bytes + 1) return bad_length(p);
    const uint32_t address = be_value(b + 1, address_bytes);
    const uint8_t* data = b + 1 + address_bytes;
    const size_t len = count - address_bytes - 1;
    switch (type) {
    case 0:  // header: free text
        return true;
    case 1:
    case 2:
    case 3:
        for (size_t i = 0; i < len; ++i)
            if (!put_byte(p, static_cast<uint64_t>(address) + i, address, data[i])) return false;
        ++p.data_records;
        return true;
    case 5:
    case 6:
        if (len != 0) return bad_length(p);
        if (address != p.data_records)
            return fail(p, "record count %lu, but %lu data records", static_cast<unsigned long>(address),
                        static_cast<unsigned long>(p.data_records));
        return true;
    default:  // 7, 8, 9: end, with a start address the board does not take
        if (len != 0) return bad_length(p);
        p.ended = true;
        return true;
    }
}

bool record(Parser& p, std::string_view text)
{
    if (text.empty()) return p.ended || fail(p, "empty line");
    if (p.ended) return fail(p, "record after the end record");
    return p.format == ImageFormat::intel_hex ? hex_record(p, text) : srec_record(p, text);
}

}  // namespace

namespace {

// Differs from EOF and, being negative, from every character value 0 to 255.
constexpr int READ_FAILED = EOF - 1;

template <class NextChar>
bool read_records(NextChar next, ImageFormat format, uint32_t base, uint32_t size, TextImage& image)
{
    image.bytes.clear();
    image.fault_line = 0;
    image.fault[0] = '\0';
    Parser p{format, image, ImageArea(base, size)};

    // Lines end in LF or CR LF; a last line may lack its end.
    std::array<char, MAX_RECORD_CHARS + 1> line;  // room for the CR
    size_t n = 0;
    bool too_long = false;
    for (;;) {
        const int c = next();
        if (c == READ_FAILED) {
            ++p.line;
            return fail(p, "read error");
        }
        if (c != EOF && c != '\n') {
            // The buffer holds 522 characters: a line of 521 with its CR just fits, and 522
            // without a CR are caught by the length test below.
            if (n < line.size()) {
                line[n++] = static_cast<char>(c);
                continue;
            }
            // Refused at the first character too many: the rest of such a
            // line may never end.
            too_long = true;
        }
        if (c == EOF && n == 0 && !too_long) break;
        ++p.line;
        if (!too_long && n > 0 && line[n - 1] == '\r') --n;
        if (too_long || n > MAX_RECORD_CHARS)
            return fail(p, "line longer than %lu characters", static_cast<unsigned long>(MAX_RECORD_CHARS));
        if (!record(p, std::string_view(line.data(), n))) return false;
        if (c == EOF) break;
        n = 0;
    }
    if (!p.ended) {
        // The fault names the line after the last one, where the end record was due.
        ++p.line;
        return fail(p, format == ImageFormat::intel_hex ? "end-of-file record missing" : "termination record missing");
    }
    // A failed build may leave a file of nothing but its end record.
    if (p.area.empty()) {
        p.line = 0;
        return fail(p, "no data records");
    }
    image.bytes = p.area.take();
    return true;
}

}  // namespace

bool text_image_read(std::span<const uint8_t> text, ImageFormat format, uint32_t base, uint32_t size, TextImage& image)
{
    size_t at = 0;
    return read_records([&] { return at < text.size() ? int{text[at++]} : EOF; }, format, base, size, image);
}

bool text_image_read(std::FILE* file, ImageFormat format, uint32_t base, uint32_t size, TextImage& image)
{
    return read_records(
        [file] {
            // getc returns EOF for an error as well as for the end; ferror tells them apart, so a
            // broken read is not taken for a short file.
            const int c = std::getc(file);
            return c == EOF && std::ferror(file) ? READ_FAILED : c;
        },
        format, base, size, image);
}

}  // namespace quillan::detail
