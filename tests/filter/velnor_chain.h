// source -> Velnor -> sink, Velnor made from the filter library, the two
// ends our own test filters; and the test bytes pushed through it.
#pragma once

#include <vector>

#include "graph_support.h"
#include "sf_plugin.h"
#include "test_filters.h"

namespace velnor_test {

// Connected directly, states driven by the test.
struct Chain {
    TestSource* source;
    TestSink* sink;
    CSfPlugIn* velnor;
    IBaseFilter* velnorFilter = nullptr;
    ISfPlugInProp* prop = nullptr;
    IPin* velnorIn = nullptr;
    IPin* velnorOut = nullptr;

    // Unless told not to, the pins are connected at once; else by Connect.
    Chain(const CMediaType& mt, LONG cbBuffer, LONG cBuffers = 1, bool sinkOwnAllocator = false,
          bool connect = true) {
        source = new TestSource(mt, cbBuffer, cBuffers);
        source->Filter()->AddRef();
        sink = new TestSink(sinkOwnAllocator);
        sink->Filter()->AddRef();
        HRESULT hr = S_OK;
        velnor = static_cast<CSfPlugIn*>(CSfPlugIn::CreateInstance(nullptr, &hr));
        REQUIRE(velnor);
        velnor->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&velnorFilter));
        velnorFilter->QueryInterface(IID_ISfPlugInProp, reinterpret_cast<void**>(&prop));
        prop->SetAdjust(0.0);
        velnorFilter->FindPin(L"In", &velnorIn);
        velnorFilter->FindPin(L"Out", &velnorOut);
        if (connect) Connect();
    }
    void Connect() {
        REQUIRE(source->Pin()->Connect(velnorIn, nullptr) == S_OK);
        REQUIRE(velnorOut->Connect(sink->Pin(), nullptr) == S_OK);
    }
    ~Chain() {
        Stop();
        source->Pin()->Disconnect();
        velnorIn->Disconnect();
        velnorOut->Disconnect();
        sink->Pin()->Disconnect();
        velnorIn->Release();
        velnorOut->Release();
        prop->Release();
        velnorFilter->Release();
        source->Filter()->Release();
        sink->Filter()->Release();
    }
    // Downstream first, as the graph manager does.
    void Run() {
        REQUIRE(sink->Filter()->Run(0) == S_OK);
        REQUIRE(velnorFilter->Run(0) == S_OK);
        REQUIRE(source->Filter()->Run(0) == S_OK);
    }
    void Stop() {
        sink->Filter()->Stop();
        velnorFilter->Stop();
        source->Filter()->Stop();
    }
    LONG TailBytes(int blockAlign) {
        IMemAllocator* a = velnor->OutputPin()->PeekAllocator();
        ALLOCATOR_PROPERTIES p = {};
        a->GetProperties(&p);
        return p.cbBuffer / blockAlign * blockAlign;
    }
};

inline std::vector<BYTE> Noise(size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = BYTE(seed >> 16);
    }
    return v;
}

}  // namespace velnor_test
