/*
 * Runs a DirectShow graph from a start time chosen here on the graph's own clock, measures stream
 * time from that start, and turns the meter's two levels into readings.
 */
#include "playback.h"

namespace velnor_host {

namespace {

constexpr REFERENCE_TIME kStartLead = 100 * 10000;  // 100 ms for the filters to start

}  // namespace

StreamClock::~StreamClock() {
    if (m_clock) m_clock->Release();
}

HRESULT StreamClock::Run(IGraphBuilder* graph, IMediaControl* control) {
    if (m_clock) {
        m_clock->Release();
        m_clock = nullptr;
    }
    IMediaFilter* mf = nullptr;
    HRESULT hr = graph->QueryInterface(IID_IMediaFilter, (void**)&mf);
    if (SUCCEEDED(hr)) mf->GetSyncSource(&m_clock);
    REFERENCE_TIME now = 0;
    if (m_clock && SUCCEEDED(m_clock->GetTime(&now))) {
        // Seconds() reads about -0.1 right after this and reaches zero once the lead of 1,000,000
        // units has passed.
        m_start = now + kStartLead;
        hr = mf->Run(m_start);
    } else {
        // A clock that gives no time is dropped, so Seconds() returns its no-clock value instead
        // of measuring from an old m_start.
        if (m_clock) m_clock->Release();
        m_clock = nullptr;
        hr = control->Run();
    }
    if (mf) mf->Release();
    return hr;
}

double StreamClock::Seconds() const {
    REFERENCE_TIME now = 0;
    if (!m_clock || FAILED(m_clock->GetTime(&now))) return -2e9;
    return double(now - m_start) / 1e7;
}

Levels ReadLevels(ISfPlugInProp* prop) {
    double l = 0.0, r = 0.0;
    prop->GetLevels(&l, &r);
    return {ReadMeter(l), ReadMeter(r)};
}

}  // namespace velnor_host
