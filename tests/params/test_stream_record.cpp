/*
 * Pins down the byte format that the stream record and the parameter image use, on plain arrays
 * and without any stream. One hand-written record is both the expected output of the encoder and,
 * with a single byte altered, the bad input for the decoder. The range limit plays no part at this
 * level, so 30.0 and infinity pass through unchanged.
 */
#include <doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "stream_record.h"

namespace {

const RecordGuid kIid = {0x16a6c30b, 0x231f, 0x4e5d, {0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce}};

// The record for -6.5 dB, byte by byte: size 28, the GUID's fields
// little-endian, then the double 0xC01A000000000000 little-endian.
const uint8_t kRecordMinus6_5[28] = {
    0x1c, 0x00, 0x00, 0x00,
    0x0b, 0xc3, 0xa6, 0x16, 0x1f, 0x23, 0x5d, 0x4e,
    0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0xc0,
};

}  // namespace

TEST_CASE("stream record layout byte for byte") {
    uint8_t out[kStreamRecordSize];
    // The filler 0xAA occurs nowhere in the expected record, so a byte left unwritten shows up.
    std::memset(out, 0xAA, sizeof out);
    EncodeStreamRecord(kIid, -6.5, out);
    CHECK(std::memcmp(out, kRecordMinus6_5, sizeof out) == 0);
}

TEST_CASE("stream record round trip keeps every bit") {
    const double values[] = {0.0, -0.0, 12.0, -12.0, 0.1, 30.0, -1e-300,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min()};
    for (const double v : values) {
        CAPTURE(v);
        uint8_t rec[kStreamRecordSize];
        EncodeStreamRecord(kIid, v, rec);
        double back = 99.0;
        REQUIRE(DecodeStreamRecord(rec, kIid, &back));
        // Compares bytes because 0.0 and -0.0 are equal as numbers.
        CHECK(std::memcmp(&back, &v, sizeof v) == 0);
    }
}

TEST_CASE("stream records that are refused") {
    // One byte differs per row. Setting byte 1 to 0x01 makes the size 284, which a check of the
    // lowest byte alone would accept.
    const struct { const char* what; int offset; uint8_t value; } rows[] = {
        {"size 29", 0, 0x1d},
        {"size 28 + 2^8", 1, 0x01},
        {"size high byte", 3, 0x80},
        {"IID data1", 4, 0x0c},
        {"IID data2", 9, 0x24},
        {"IID data3 byte order", 10, 0x4e},
        {"IID last byte", 19, 0xcf},
    };
    for (const auto& r : rows) {
        CAPTURE(std::string(r.what));
        uint8_t rec[kStreamRecordSize];
        std::memcpy(rec, kRecordMinus6_5, sizeof rec);
        rec[r.offset] = r.value;
        double out = 42.0;
        CHECK_FALSE(StreamHeaderMatches(rec, kIid));
        CHECK_FALSE(DecodeStreamRecord(rec, kIid, &out));
        // A refused record must leave the caller's variable as it was.
        CHECK(out == 42.0);
    }
    // The parameter bytes are not part of the header check.
    uint8_t rec[kStreamRecordSize];
    std::memcpy(rec, kRecordMinus6_5, sizeof rec);
    // Changes the double's sign and exponent byte, from 0xc0 to 0x7f, and the header still
    // matches.
    rec[27] = 0x7f;
    CHECK(StreamHeaderMatches(rec, kIid));
}

TEST_CASE("parameter image is the little-endian double") {
    // 20.0 has six zero low bytes, pi eight distinct ones: together they
    // show every byte written, and each in its place.
    const struct { double value; uint8_t image[8]; } rows[] = {
        {20.0, {0, 0, 0, 0, 0, 0, 0x34, 0x40}},
        {3.141592653589793, {0x18, 0x2d, 0x44, 0x54, 0xfb, 0x21, 0x09, 0x40}},  // 0x400921FB54442D18
        {-6.5, {0, 0, 0, 0, 0, 0, 0x1a, 0xc0}},
    };
    for (const auto& r : rows) {
        CAPTURE(r.value);
        uint8_t img[kParamsImageSize];
        std::memset(img, 0xAA, sizeof img);
        EncodeParamsImage(r.value, img);
        CHECK(std::memcmp(img, r.image, 8) == 0);
        // Decodes the written-out image rather than the encoder's output, so matching mistakes in
        // both directions cannot cancel out.
        CHECK(DecodeParamsImage(r.image) == r.value);
    }
}
