/*
 * Builds a complete PNG file in memory from a palette image. EncodePng filters the rows into one
 * byte string, Deflate packs that string into a zlib stream through BitWriter, and Chunk wraps
 * each part with its length and checksum. Everything is appended to byte vectors, so the order of
 * the calls is the order in the file. The caller must supply width * height pixels, as sizes are
 * not checked here.
 */
#include "png_encode.h"

namespace velnor_meter {

namespace {

// Works bit by bit without a table: 0u - (crc & 1u) is all ones or zero, so the polynomial is
// applied only when the low bit is set. Since the value is inverted on entry and exit, an earlier
// result can be passed as crc to continue over more bytes.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Put32Be(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// The length counts the body alone, while the checksum covers type and body, hence the position
// taken after the length. type must have four characters.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    Put32Be(out, uint32_t(body.size()));
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    Put32Be(out, Crc32(out.data() + at, out.size() - at));
}

// Deflate's bit stream: values least significant bit first, Huffman codes
// most significant bit first.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : m_out(out) {}
    void Bits(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) Bit((v >> i) & 1u);
    }
    void Code(uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) Bit((code >> i) & 1u);
    }
    // Fills the unused high bits of the last byte with zeros. On a byte boundary it writes
    // nothing, so no stray byte appears at the end.
    void Flush() {
        if (m_n) m_out.push_back(m_acc);
        m_acc = 0;
        m_n = 0;
    }

private:
    void Bit(uint32_t b) {
        m_acc = uint8_t(m_acc | (b << m_n));
        if (++m_n == 8) Flush();
    }
    std::vector<uint8_t>& m_out;
    uint8_t m_acc = 0;
    int m_n = 0;
};

// The fixed literal/length code of deflate.
void Symbol(BitWriter& w, int sym) {
    if (sym < 144) w.Code(0x30 + sym, 8);
    else if (sym < 256) w.Code(0x190 + (sym - 144), 9);
    else if (sym < 280) w.Code(sym - 256, 7);
    else w.Code(0xC0 + (sym - 280), 8);
}

// A copy of the byte before, `length` (3..258) times: length code, extra
// bits, and distance 1 (code 0, five bits).
void Run(BitWriter& w, int length) {
    static const int kBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    // Searching from the top finds the largest base that fits. Length 20 gives base 19 at index
    // 12, so symbol 269 and the value 1 in two extra bits. Length 258 takes the last entry, which
    // has no extra bits.
    int i = 28;
    while (kBase[i] > length) --i;
    Symbol(w, 257 + i);
    w.Bits(uint32_t(length - kBase[i]), kExtra[i]);
    w.Code(0, 5);
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = {0x78, 0x01};  // zlib header: deflate, 32 KiB window, no dictionary
    BitWriter w(out);
    w.Bits(1, 1);  // the last block
    w.Bits(1, 2);  // fixed Huffman codes
    size_t i = 0;
    while (i < data.size()) {
        // The byte goes out as a literal first, because a copy at distance 1 needs it in place.
        // Ten equal bytes become one literal and a run of 9; a run under 3 cannot be coded, so
        // those bytes follow as literals in later rounds.
        Symbol(w, data[i]);
        size_t run = 0;
        while (i + 1 + run < data.size() && data[i + 1 + run] == data[i] && run < 258) ++run;
        if (run >= 3) {
            Run(w, int(run));
            i += run;
        }
        ++i;
    }
    // The end-of-block symbol must come before the flush, which brings the checksum to a byte
    // boundary.
    Symbol(w, 256);
    w.Flush();
    // Adler-32 of the data before compression, stored with the high byte first.
    uint32_t a = 1, b = 0;
    for (uint8_t c : data) {
        a = (a + c) % 65521u;
        b = (b + a) % 65521u;
    }
    Put32Be(out, (b << 16) | a);
    return out;
}

}  // namespace

std::vector<uint8_t> EncodePng(const IndexedImage& im) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    Put32Be(ihdr, uint32_t(im.width));
    Put32Be(ihdr, uint32_t(im.height));
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});  // 8-bit indices, palette, deflate, adaptive filters, no interlace
    Chunk(out, "IHDR", ihdr);
    std::vector<uint8_t> plte;
    for (const auto& c : im.palette) plte.insert(plte.end(), c.begin(), c.end());
    Chunk(out, "PLTE", plte);
    // Filter "Up" on every row: a row like the one above becomes zeros.
    std::vector<uint8_t> raw;
    raw.reserve(size_t(im.height) * (size_t(im.width) + 1));
    for (int y = 0; y < im.height; ++y) {
        // Each row starts with its filter type, which accounts for the width + 1 above. The first
        // row subtracts zero, and differences wrap modulo 256: index 1 below index 3 is stored as
        // 254.
        raw.push_back(2);
        const uint8_t* row = &im.pixels[size_t(y) * im.width];
        for (int x = 0; x < im.width; ++x) raw.push_back(uint8_t(row[x] - (y ? row[x - im.width] : 0)));
    }
    Chunk(out, "IDAT", Deflate(raw));
    Chunk(out, "IEND", {});
    return out;
}

}  // namespace velnor_meter
