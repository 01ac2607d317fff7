// CMemAllocator: properties, commit state, blocking GetBuffer and its
// wake-ups, and buffers coming back on their last Release.
#include <doctest.h>

#include <process.h>

#include <vector>

#include "directshow_base.h"

namespace {

// Owns one reference on a new CMemAllocator for the length of a test. The tests put it in an inner
// scope, so that it is gone when they look at the count of live objects.
struct Allocator {
    IMemAllocator* p = nullptr;
    Allocator() {
        HRESULT hr = S_OK;
        auto* a = new CMemAllocator(L"test", nullptr, &hr);
        REQUIRE(hr == S_OK);
        // A new object starts without references in the base classes; this query takes the first
        // one, and the destructor gives it back.
        REQUIRE(a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&p)) == S_OK);
    }
    ~Allocator() {
        // p is null when a test has already released the allocator itself.
        if (p) p->Release();
    }
    // For properties that must be accepted: a refusal ends the test case. The granted values are
    // dropped, so tests that care about rounding call SetProperties themselves.
    void Set(LONG cBuffers, LONG cbBuffer, LONG cbAlign = 1, LONG cbPrefix = 0) {
        ALLOCATOR_PROPERTIES want = {cBuffers, cbBuffer, cbAlign, cbPrefix}, got = {};
        REQUIRE(p->SetProperties(&want, &got) == S_OK);
    }
};

// Runs one GetBuffer on a thread of its own, so that the test can watch it block. hr and sample
// belong to that thread until Finished returns true; reading them earlier would be a race.
// E_PENDING marks a call that has not returned.
struct GetCall {
    IMemAllocator* alloc;
    IMediaSample* sample = nullptr;
    HRESULT hr = E_PENDING;
    HANDLE thread = nullptr;
    // The thread may start running before its handle is stored. That does no harm, because Run
    // uses alloc, sample and hr, which are set by then, and not the handle.
    explicit GetCall(IMemAllocator* a) : alloc(a) {
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Run, this, 0, nullptr));
    }
    // Waits before touching sample, which the thread may still be writing. A buffer the call
    // obtained goes back to the allocator here, so the end of a GetCall's scope also refills the
    // pool.
    ~GetCall() {
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        if (sample) sample->Release();
    }
    static unsigned __stdcall Run(void* p) {
        auto* c = static_cast<GetCall*>(p);
        c->hr = c->alloc->GetBuffer(&c->sample, nullptr, nullptr, 0);
        return 0;
    }
    // Zero milliseconds only asks for the state; a longer time waits for the thread to end.
    bool Finished(DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }
};

}  // namespace

TEST_CASE("SetProperties: alignment, arguments, and when properties may change") {
    {
        Allocator a;
        ALLOCATOR_PROPERTIES got = {};
        // Alignments must be positive powers of two. Prefix and buffer together are rounded up to
        // whole strides: with alignment 16, 1000 bytes become 1008 (63 times 16), while 8 + 1000
        // is 1008 already and the buffer stays at 1000. The last row's values are checked again
        // after the loop.
        const struct {
            int line;
            ALLOCATOR_PROPERTIES want;
            HRESULT hr;
            LONG cbBuffer;  // as granted
        } cases[] = {
            {__LINE__, {2, 1000, 0, 0}, VFW_E_BADALIGN, 0},
            {__LINE__, {2, 1000, 3, 0}, VFW_E_BADALIGN, 0},
            {__LINE__, {2, 1000, -4, 0}, VFW_E_BADALIGN, 0},
            {__LINE__, {-1, 1000, 1, 0}, E_INVALIDARG, 0},
            {__LINE__, {2, -1, 1, 0}, E_INVALIDARG, 0},
            {__LINE__, {2, 1000, 1, 0}, S_OK, 1000},
            {__LINE__, {2, 1000, 16, 0}, S_OK, 1008},  // whole aligned strides
            {__LINE__, {2, 1000, 16, 8}, S_OK, 1000},  // prefix and buffer fill the stride
        };
        for (const auto& c : cases) {
            CAPTURE(c.line);
            ALLOCATOR_PROPERTIES want = c.want;
            // Cleared for each row, so that values granted to an earlier row cannot pass for this
            // one's.
            got = {};
            CHECK(a.p->SetProperties(&want, &got) == c.hr);
            if (c.hr == S_OK) {
                CHECK(got.cBuffers == c.want.cBuffers);
                CHECK(got.cbBuffer == c.cbBuffer);
                CHECK(got.cbAlign == c.want.cbAlign);
                // Reading the properties back shows that the allocator has kept the rounded size
                // and not just reported it.
                ALLOCATOR_PROPERTIES now = {};
                CHECK(a.p->GetProperties(&now) == S_OK);
                CHECK(now.cbBuffer == got.cbBuffer);
            }
        }
        CHECK(a.p->SetProperties(nullptr, &got) == E_POINTER);
        // These properties are valid and differ from those in force, so the null output pointer is
        // the sole reason to refuse, and a change made before that check would show up below.
        ALLOCATOR_PROPERTIES want = {4, 64, 1, 0};
        CHECK(a.p->SetProperties(&want, nullptr) == E_POINTER);
        ALLOCATOR_PROPERTIES now = {};
        REQUIRE(a.p->GetProperties(&now) == S_OK);
        CHECK(now.cBuffers == 2);  // still the last row's
        CHECK(now.cbBuffer == 1000);

        a.Set(2, 1000, 16);
        REQUIRE(a.p->Commit() == S_OK);
        // Takes both buffers and keeps them, so that the later calls to SetProperties meet an
        // allocator with buffers out.
        std::vector<IMediaSample*> out(2);
        for (auto& s : out) {
            REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
            BYTE* ptr = nullptr;
            s->GetPointer(&ptr);
            CHECK(reinterpret_cast<UINT_PTR>(ptr) % 16 == 0);
            CHECK(s->GetSize() == 1008);
        }
        // Acceptable in itself, as the last call with it shows. The refusals before that come from
        // the allocator's state alone.
        want = {4, 500, 1, 0};
        // A refused change leaves the properties as they were.
        auto unchanged = [&](int line) {
            CAPTURE(line);
            ALLOCATOR_PROPERTIES p = {};
            REQUIRE(a.p->GetProperties(&p) == S_OK);
            CHECK(p.cBuffers == 2);
            CHECK(p.cbBuffer == 1008);
            CHECK(p.cbAlign == 16);
        };
        CHECK(a.p->SetProperties(&want, &got) == VFW_E_ALREADY_COMMITTED);
        unchanged(__LINE__);
        // Decommit succeeds with both buffers out, but their memory has to stay until they return.
        // That is why the error changes from already committed to buffers outstanding.
        REQUIRE(a.p->Decommit() == S_OK);
        CHECK(a.p->SetProperties(&want, &got) == VFW_E_BUFFERS_OUTSTANDING);
        unchanged(__LINE__);
        // One of two back is not enough; the properties stay locked until the last one returns.
        out[0]->Release();
        CHECK(a.p->SetProperties(&want, &got) == VFW_E_BUFFERS_OUTSTANDING);
        unchanged(__LINE__);
        out[1]->Release();
        CHECK(a.p->SetProperties(&want, &got) == S_OK);  // all back: memory freed
        CHECK(got.cBuffers == 4);
        CHECK(got.cbBuffer == 500);
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("SetProperties refuses sizes whose products do not fit and keeps the properties it had") {
    {
        Allocator a;
        // 500 is a multiple of 4, so it is granted as it is and the values in before describe the
        // allocator exactly.
        a.Set(3, 500, 4);
        // Every product of count, size, alignment and prefix is refused
        // before it can wrap; on 32-bit x86 the wrapped totals would commit
        // buffers that are not backed by memory.
        const struct {
            // Identifies the row in a failure message, since the rows have no names.
            int line;
            ALLOCATOR_PROPERTIES want;
            HRESULT hr;
            LONG cbBuffer;  // as granted
        } cases[] = {
            {__LINE__, {1, 0x7FFFFFFF, 16, 0}, E_OUTOFMEMORY, 0},           // the aligned size wraps
            {__LINE__, {1, 0x7FFFFFF0, 1, 0x10}, E_OUTOFMEMORY, 0},         // buffer and prefix wrap
            {__LINE__, {1, 0x40000000, 1, 0x40000000}, E_OUTOFMEMORY, 0},
            {__LINE__, {4, 0x40000000, 1, 0}, E_OUTOFMEMORY, 0},            // 2^32 in all
            {__LINE__, {16, 0x10000001, 1, 0}, E_OUTOFMEMORY, 0},           // wraps to 16 bytes
            {__LINE__, {2, 0x40000000, 1, 0}, E_OUTOFMEMORY, 0},            // 2^31
            {__LINE__, {3, 0x20000000, 1, 0x20000000}, E_OUTOFMEMORY, 0},   // the prefix counts
            {__LINE__, {2, 0x30000000, 0x40000000, 0}, E_OUTOFMEMORY, 0},   // the alignment counts
            {__LINE__, {0x7FFFFFFF, 1, 1, 0}, E_OUTOFMEMORY, 0},            // the count alone
            {__LINE__, {0x10000000, 16, 1, 0}, E_OUTOFMEMORY, 0},
            {__LINE__, {1, 0x40000000, 1, 0}, S_OK, 0x40000000},            // one 1 GiB buffer is fine
            {__LINE__, {1, 0x3FFFFFF9, 8, 0}, S_OK, 0x40000000},
            {__LINE__, {1, 0x7FFF0000, 16, 0}, S_OK, 0x7FFF0000},
            {__LINE__, {0x10000, 0x1000, 16, 0}, S_OK, 0x1000},             // 256 MiB in 64K buffers
        };
        ALLOCATOR_PROPERTIES before = {3, 500, 4, 0};
        for (const auto& c : cases) {
            CAPTURE(c.line);
            ALLOCATOR_PROPERTIES want = c.want;
            // A value that no row asks for or is granted, so any write to the output of a refused
            // call is visible.
            ALLOCATOR_PROPERTIES got = {-7, -7, -7, -7};
            CHECK(a.p->SetProperties(&want, &got) == c.hr);
            ALLOCATOR_PROPERTIES now = {};
            REQUIRE(a.p->GetProperties(&now) == S_OK);
            if (c.hr == S_OK) {
                CHECK(got.cBuffers == c.want.cBuffers);
                CHECK(got.cbBuffer == c.cbBuffer);
                CHECK(got.cbAlign == c.want.cbAlign);
                CHECK(got.cbPrefix == c.want.cbPrefix);
                CHECK(now.cbBuffer == c.cbBuffer);
                CHECK(now.cBuffers == c.want.cBuffers);
                // Moves the baseline on. A refusal after an accepted row would have to keep that
                // row's properties, not the first ones.
                before = now;
            } else {
                CHECK(got.cBuffers == -7);  // nothing written back
                CHECK(got.cbBuffer == -7);
                CHECK(now.cBuffers == before.cBuffers);
                CHECK(now.cbBuffer == before.cbBuffer);
                CHECK(now.cbAlign == before.cbAlign);
                CHECK(now.cbPrefix == before.cbPrefix);
            }
        }

        // After a refusal the properties in force still commit and serve.
        a.Set(2, 300, 4);
        ALLOCATOR_PROPERTIES huge = {4, 0x40000000, 1, 0}, got = {};
        CHECK(a.p->SetProperties(&huge, &got) == E_OUTOFMEMORY);
        REQUIRE(a.p->Commit() == S_OK);
        IMediaSample* s = nullptr;
        REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        CHECK(s->GetSize() == 300);
        BYTE* ptr = nullptr;
        REQUIRE(s->GetPointer(&ptr) == S_OK);
        // Writes all 300 bytes, which would fault or corrupt memory if the refused sizes had
        // leaked into the commit.
        memset(ptr, 0, 300);
        s->Release();
        a.p->Decommit();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("every buffer starts on the alignment, also one larger than the system's allocation granularity") {
    {
        Allocator a;
        // A base address on a 64 KiB boundary meets smaller alignments by luck. At 1 MiB the
        // allocator has to move the start of the first buffer itself.
        const LONG kAlign = 1 << 20;  // past the 64 KiB that fresh allocations happen to have
        ALLOCATOR_PROPERTIES want = {3, 100, kAlign, 0}, got = {};
        REQUIRE(a.p->SetProperties(&want, &got) == S_OK);
        // 100 bytes are rounded up to one whole stride, 1 MiB.
        CHECK(got.cbBuffer == kAlign);
        REQUIRE(a.p->Commit() == S_OK);
        std::vector<IMediaSample*> out(3);
        std::vector<UINT_PTR> at;
        for (auto& s : out) {
            REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
            BYTE* ptr = nullptr;
            s->GetPointer(&ptr);
            CHECK(reinterpret_cast<UINT_PTR>(ptr) % kAlign == 0);
            ptr[kAlign - 1] = 1;  // the whole buffer is there
            at.push_back(reinterpret_cast<UINT_PTR>(ptr));
        }
        // Each buffer is one stride long and starts on a stride, so different addresses also mean
        // that the buffers do not overlap.
        CHECK(at[0] != at[1]);
        CHECK(at[1] != at[2]);
        CHECK(at[0] != at[2]);
        for (auto* s : out) s->Release();
        a.p->Decommit();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("GetBuffer needs a commit; Commit needs properties") {
    {
        Allocator a;
        // Starts as a non-null value, so the check below proves that a failed GetBuffer clears the
        // output.
        IMediaSample* s = reinterpret_cast<IMediaSample*>(1);
        CHECK(a.p->Commit() == VFW_E_SIZENOTSET);
        CHECK(a.p->GetBuffer(&s, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED);
        CHECK(s == nullptr);
        a.Set(0, 256);  // properties that describe no memory are none
        CHECK(a.p->Commit() == VFW_E_SIZENOTSET);
        a.Set(1, 0);
        CHECK(a.p->Commit() == VFW_E_SIZENOTSET);
        a.Set(1, 256);
        // The missing commit decides the result with AM_GBF_NOWAIT too; the timeout code is kept
        // for a committed allocator whose buffers are all out.
        CHECK(a.p->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT) == VFW_E_NOT_COMMITTED);
        CHECK(a.p->GetBuffer(nullptr, nullptr, nullptr, 0) == E_POINTER);
        REQUIRE(a.p->Commit() == S_OK);
        // Commits are not counted: a second one succeeds without effect, and the single Decommit
        // below is enough to make GetBuffer fail again.
        CHECK(a.p->Commit() == S_OK);
        REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        s->Release();
        REQUIRE(a.p->Decommit() == S_OK);
        // Repeating Decommit is no error either, so a caller need not know the current state.
        CHECK(a.p->Decommit() == S_OK);
        CHECK(a.p->GetBuffer(&s, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED);
        REQUIRE(a.p->Commit() == S_OK);  // and again after a decommit
        REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        s->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a GetBuffer with all buffers out waits: a Release hands it the buffer, Decommit wakes it with an error") {
    {
        Allocator a;
        // Two buffers, both taken below, are the smallest pool in which a later Release can free
        // one while another stays out.
        a.Set(2, 128);
        REQUIRE(a.p->Commit() == S_OK);
        IMediaSample* s1 = nullptr;
        IMediaSample* s2 = nullptr;
        REQUIRE(a.p->GetBuffer(&s1, nullptr, nullptr, 0) == S_OK);
        REQUIRE(a.p->GetBuffer(&s2, nullptr, nullptr, 0) == S_OK);
        CHECK(s1 != s2);
        IMediaSample* none = reinterpret_cast<IMediaSample*>(1);
        CHECK(a.p->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT) == VFW_E_TIMEOUT);
        CHECK(none == nullptr);

        {
            GetCall waiter(a.p);
            // Still running after 200 ms is taken as blocked. The positive checks allow 5 seconds,
            // so a slow machine does not fail them.
            CHECK_FALSE(waiter.Finished(200));
            // A sample the holder AddRefs is not back until its last Release.
            s1->AddRef();
            s1->Release();
            CHECK_FALSE(waiter.Finished(200));
            s1->Release();
            // The waiter may own that sample from here on, so the test's pointer must not be used
            // again.
            s1 = nullptr;
            REQUIRE(waiter.Finished(5000));
            CHECK(waiter.hr == S_OK);
            CHECK(waiter.sample != nullptr);
        }  // the waiter's sample goes back here

        // Takes back the buffer that the waiter's destructor returned. With s2 still held, the
        // pool is empty again for the two waiters.
        REQUIRE(a.p->GetBuffer(&s1, nullptr, nullptr, 0) == S_OK);
        {
            // Two waiters: Decommit wakes both.
            GetCall w1(a.p), w2(a.p);
            CHECK_FALSE(w1.Finished(200));
            // No further wait is needed, as both threads were started before the 200 ms spent on
            // w1.
            CHECK_FALSE(w2.Finished(0));
            REQUIRE(a.p->Decommit() == S_OK);
            REQUIRE(w1.Finished(5000));
            REQUIRE(w2.Finished(5000));
            CHECK(w1.hr == VFW_E_NOT_COMMITTED);
            CHECK(w2.hr == VFW_E_NOT_COMMITTED);
            CHECK(w1.sample == nullptr);
            CHECK(w2.sample == nullptr);
        }
        // Samples are still released after Decommit; the allocator can free its memory once both
        // are back.
        s1->Release();
        s2->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}

TEST_CASE("a returned buffer comes back clean; an outstanding buffer keeps its allocator alive") {
    {
        Allocator a;
        // With a single buffer the second GetBuffer has to serve the same one again, so any
        // property left over from the first use would be seen.
        a.Set(1, 64);
        REQUIRE(a.p->Commit() == S_OK);
        IMediaSample* s = nullptr;
        REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        s->SetActualDataLength(10);
        s->SetDiscontinuity(TRUE);
        s->SetSyncPoint(TRUE);
        s->SetPreroll(TRUE);
        REFERENCE_TIME t0 = 5, t1 = 9;
        s->SetTime(&t0, &t1);
        LONGLONG m0 = 3, m1 = 4;
        CHECK(s->SetMediaTime(&m0, &m1) == S_OK);
        AM_MEDIA_TYPE mt = {};
        mt.majortype = MEDIATYPE_Audio;
        CHECK(s->SetMediaType(&mt) == S_OK);
        s->Release();

        REQUIRE(a.p->GetBuffer(&s, nullptr, nullptr, 0) == S_OK);
        CHECK(s->GetActualDataLength() == 0);
        CHECK(s->IsDiscontinuity() == S_FALSE);
        CHECK(s->IsSyncPoint() == S_FALSE);
        CHECK(s->IsPreroll() == S_FALSE);
        CHECK(s->GetTime(&t0, &t1) == VFW_E_SAMPLE_TIME_NOT_SET);
        CHECK(s->GetMediaTime(&m0, &m1) == VFW_E_MEDIA_TIME_NOT_SET);
        CHECK(s->GetSize() == 64);
        // Non-null on purpose: with no type on the sample, S_FALSE must come with the pointer set
        // to null.
        AM_MEDIA_TYPE* pmt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
        CHECK(s->GetMediaType(&pmt) == S_FALSE);
        CHECK(pmt == nullptr);

        // The host drops the allocator first; the sample still works and
        // its Release is the allocator's last.
        a.p->Decommit();
        a.p->Release();
        // Keeps the fixture's destructor from releasing the reference a second time.
        a.p = nullptr;
        // The one object left is the allocator, held by the sample that is still out.
        CHECK(ModuleCounts::LiveObjects() == 1);
        BYTE* ptr = nullptr;
        CHECK(s->GetPointer(&ptr) == S_OK);
        ptr[63] = 0x5a;
        // The last Release ends the allocator along with its memory, so neither s nor ptr may be
        // used after it.
        s->Release();
    }
    CHECK(ModuleCounts::LiveObjects() == 0);
}
