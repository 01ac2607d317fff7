/*
 * Turns an adjustment in dB and an interface identifier into a fixed little-endian byte record and
 * back. Integers pass through PutLe and GetLe in both directions, so the host's byte order never
 * shows in the bytes. A header is checked by encoding the expected one and comparing the two, so
 * the layout is written down in one place.
 */
#include "stream_record.h"

#include <cstring>

namespace {

void PutLe(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        // Low byte first: the value 28 in 4 bytes becomes 1C 00 00 00.
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t GetLe(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Widened before the shift: a byte promoted to int could not be shifted by 32 or more.
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace

void EncodeGuid(const RecordGuid& guid, uint8_t out[16]) {
    PutLe(out, guid.data1, 4);
    PutLe(out + 4, guid.data2, 2);
    PutLe(out + 6, guid.data3, 2);
    std::memcpy(out + 8, guid.data4, 8);
}

void EncodeStreamHeader(const RecordGuid& iid, uint8_t out[kStreamHeaderSize]) {
    PutLe(out, kStreamRecordSize, 4);
    EncodeGuid(iid, out + 4);
}

bool StreamHeaderMatches(const uint8_t header[kStreamHeaderSize], const RecordGuid& iid) {
    uint8_t expected[kStreamHeaderSize];
    EncodeStreamHeader(iid, expected);
    return std::memcmp(header, expected, kStreamHeaderSize) == 0;
}

void EncodeParamsImage(double adjustDb, uint8_t out[kParamsImageSize]) {
    uint64_t bits;
    // The bit pattern is copied as it is, so NaN and infinities survive and callers must screen
    // them.
    std::memcpy(&bits, &adjustDb, sizeof bits);
    PutLe(out, bits, kParamsImageSize);
}

double DecodeParamsImage(const uint8_t in[kParamsImageSize]) {
    const uint64_t bits = GetLe(in, kParamsImageSize);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void EncodeStreamRecord(const RecordGuid& iid, double adjustDb, uint8_t out[kStreamRecordSize]) {
    EncodeStreamHeader(iid, out);
    EncodeParamsImage(adjustDb, out + kStreamHeaderSize);
}

bool DecodeStreamRecord(const uint8_t in[kStreamRecordSize], const RecordGuid& iid, double* pAdjustDb) {
    if (!StreamHeaderMatches(in, iid)) {
        return false;
    }
    *pAdjustDb = DecodeParamsImage(in + kStreamHeaderSize);
    return true;
}
