// Velnor from the filter library with a recording seam, and the helpers that
// compare what it metered with what velnor-meter computes for the same file.
#pragma once

#include <windows.h>

#include <doctest.h>

#include <string>
#include <vector>

#include "envelope_reference.h"  // SameBits
#include "held_plugin.h"
#include "meter_files.h"
#include "sf_plugin.h"
#include "wav_writer.h"

namespace meter_test {

// Velnor as it is, with every buffer's snapshot block copied as soon as the
// buffer is metered: it is then the newest block (blocks are reused once
// they drop out of the slots, so their frees no longer mark the buffers).
class RecordingPlugIn : public velnor_test::HeldPlugIn<RecordingPlugIn> {
public:
    ~RecordingPlugIn() override { FreeSnapshotBlocks(); }

    HRESULT Transform(IMediaSample* s) override {
        const uint32_t n = uint32_t(s->GetActualDataLength() / m_wfx.nBlockAlign);
        const HRESULT hr = CSfPlugIn::Transform(s);
        CAutoLock lock(&m_recordLock);
        frames.push_back(n);
        EnterCriticalSection(&m_lock);
        if (const LevelSnapshotBlock* b = m_pNewestBlock)
            blocks.emplace_back(b->entries, b->entries + b->entryCount);
        LeaveCriticalSection(&m_lock);
        return hr;
    }
    using CTransInPlaceFilter::Transform;

    size_t Buffers() {
        CAutoLock lock(&m_recordLock);
        return frames.size();
    }

    CCritSec m_recordLock;
    std::vector<uint32_t> frames;  // every buffer metered, the tail last
    std::vector<std::vector<LevelSnapshotEntry>> blocks;

private:
    friend class velnor_test::HeldPlugIn<RecordingPlugIn>;
    explicit RecordingPlugIn(HRESULT* phr) : HeldPlugIn(L"Recording Velnor", phr) {}
};

inline std::string Utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

// What the filter metered and the meter computed must agree buffer by
// buffer; the filter's last buffer is the silence it adds after the stream.
inline void CheckSameBuffers(const RecordingPlugIn& f, const std::vector<RecordedBuffer>& meter) {
    REQUIRE(f.frames.size() == meter.size() + 1);
    REQUIRE(f.blocks.size() == f.frames.size());
    for (size_t i = 0; i < meter.size(); ++i) {
        CAPTURE(i);
        REQUIRE(f.frames[i] == meter[i].frames);
        REQUIRE(f.blocks[i].size() == meter[i].entries.size());
        REQUIRE(SameBits(f.blocks[i].data(), meter[i].entries.data(), meter[i].entries.size() * 8));
    }
}

}  // namespace meter_test
