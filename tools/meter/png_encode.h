// A small PNG encoder for indexed pictures (plots): no platform headers and no
// zlib, so the meter writes its plot the same way on Linux and Windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor_meter {

struct IndexedImage {
    int width = 0;
    int height = 0;
    std::vector<std::array<uint8_t, 3>> palette;  // RGB, at most 256
    std::vector<uint8_t> pixels;                   // width * height indices, top row first
};

// The PNG file's bytes. Rows are filtered against the row above and deflated
// with runs only (fixed Huffman codes): a plot is mostly runs of one colour.
std::vector<uint8_t> EncodePng(const IndexedImage& image);

}  // namespace velnor_meter
