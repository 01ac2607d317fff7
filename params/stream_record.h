// The persisted stream record and the 8-byte parameter image, encoded byte
// by byte so the layout is the same on every host. Pure, no platform headers.
//
//   offset 0   4 bytes  record size, unsigned little-endian, always 28
//   offset 4  16 bytes  interface identifier in the standard GUID layout
//   offset 20  8 bytes  adjustment in dB, IEEE double little-endian
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    kStreamHeaderSize = 20,
    kParamsImageSize = 8,
    kStreamRecordSize = kStreamHeaderSize + kParamsImageSize  // 28
};

// A GUID by its fields, as the platform's GUID type holds them.
struct RecordGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Standard 16-byte GUID layout: the three leading fields little-endian, then
// the final eight bytes in order.
void EncodeGuid(const RecordGuid& guid, uint8_t out[16]);

void EncodeStreamHeader(const RecordGuid& iid, uint8_t out[kStreamHeaderSize]);
// True when the header carries size 28 and exactly this identifier.
bool StreamHeaderMatches(const uint8_t header[kStreamHeaderSize], const RecordGuid& iid);

void EncodeParamsImage(double adjustDb, uint8_t out[kParamsImageSize]);
double DecodeParamsImage(const uint8_t in[kParamsImageSize]);

void EncodeStreamRecord(const RecordGuid& iid, double adjustDb, uint8_t out[kStreamRecordSize]);
// False (and *pAdjustDb untouched) when the header does not match.
bool DecodeStreamRecord(const uint8_t in[kStreamRecordSize], const RecordGuid& iid, double* pAdjustDb);
