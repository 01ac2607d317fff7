// libFuzzer target: the persisted stream record decoder on arbitrary bytes.
// Every buffer handed to the codec is a heap copy of exactly the size the
// codec may touch, so AddressSanitizer sees any read past it.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "stream_record.h"

namespace {

// The plug-in's parameter interface IID, as the record carries it.
constexpr RecordGuid kIid = {0x16a6c30b, 0x231f, 0x4e5d, {0x9c, 0x0a, 0x4b, 0xa8, 0x96, 0x75, 0xfa, 0xce}};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

RecordGuid GuidFrom(const uint8_t* p) {
    RecordGuid g;
    g.data1 = Le32(p);
    g.data2 = uint16_t(p[4] | p[5] << 8);
    g.data3 = uint16_t(p[6] | p[7] << 8);
    std::memcpy(g.data4, p + 8, 8);
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever the bytes, a 20-byte header matches only when it is size 28
    // followed by the IID in its standard layout.
    if (size >= kStreamHeaderSize) {
        auto header = Exact(data, kStreamHeaderSize);
        uint8_t expected[16];
        EncodeGuid(kIid, expected);
        const bool should = Le32(header.get()) == kStreamRecordSize && std::memcmp(header.get() + 4, expected, 16) == 0;
        Check(StreamHeaderMatches(header.get(), kIid) == should);
    }

    // A full record decodes exactly when its header matches, leaves the
    // output alone when it does not, and re-encodes to the same 28 bytes.
    if (size >= kStreamRecordSize) {
        auto record = Exact(data, kStreamRecordSize);
        const double sentinel = -1234.5;
        double adjust = sentinel;
        const bool ok = DecodeStreamRecord(record.get(), kIid, &adjust);
        Check(ok == StreamHeaderMatches(record.get(), kIid));
        if (ok) {
            uint8_t again[kStreamRecordSize];
            EncodeStreamRecord(kIid, adjust, again);
            Check(std::memcmp(again, record.get(), kStreamRecordSize) == 0);
        } else {
            Check(std::memcmp(&adjust, &sentinel, sizeof adjust) == 0);
        }
    }

    // Any identifier and any double survive an encode/decode round trip bit
    // for bit (NaN payloads included), and the GUID layout is the standard one.
    if (size >= 16 + kParamsImageSize) {
        const RecordGuid iid = GuidFrom(data);
        uint8_t guidBytes[16];
        EncodeGuid(iid, guidBytes);
        Check(std::memcmp(guidBytes, data, 16) == 0);

        auto image = Exact(data + 16, kParamsImageSize);
        const double value = DecodeParamsImage(image.get());
        uint8_t imageAgain[kParamsImageSize];
        EncodeParamsImage(value, imageAgain);
        Check(std::memcmp(imageAgain, image.get(), kParamsImageSize) == 0);

        auto record = std::unique_ptr<uint8_t[]>(new uint8_t[kStreamRecordSize]);
        EncodeStreamRecord(iid, value, record.get());
        double back = 0.0;
        Check(DecodeStreamRecord(record.get(), iid, &back));
        Check(std::memcmp(&back, &value, sizeof value) == 0);
        // A record for another identifier is refused unless the two are equal.
        const bool same = std::memcmp(guidBytes, record.get() + 4, 16) == 0;
        uint8_t kIidBytes[16];
        EncodeGuid(kIid, kIidBytes);
        Check(DecodeStreamRecord(record.get(), kIid, &back) == (std::memcmp(guidBytes, kIidBytes, 16) == 0));
        Check(same);
    }
    return 0;
}
