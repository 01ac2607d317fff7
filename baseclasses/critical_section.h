// CCritSec and CAutoLock: the filter lock, the receive lock, the allocator's
// lock and the engine's lock. Critical sections are re-entrant on one thread.
#pragma once

#include <windows.h>

class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;

private:
    // Taken only through CAutoLock, so no path can leave it held.
    friend class CAutoLock;
    CRITICAL_SECTION m_cs;
};

// Holds a lock for the lifetime of a scope. The second form takes a bare
// critical section, for an object whose layout fixes one as a member.
class CAutoLock {
public:
    explicit CAutoLock(CCritSec* pLock) : CAutoLock(&pLock->m_cs) {}
    explicit CAutoLock(CRITICAL_SECTION* pSection) : m_pSection(pSection) { EnterCriticalSection(m_pSection); }
    ~CAutoLock() { LeaveCriticalSection(m_pSection); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CRITICAL_SECTION* m_pSection;
};
