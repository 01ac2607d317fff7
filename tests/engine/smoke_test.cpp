/*
 * Checks that a thread, the maths library and, on Windows, a window work.
 */
#include <doctest.h>
#include <cmath>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif
TEST_CASE("smoke") {
    std::thread t([]{});
    t.join();
    CHECK(std::tan(0.0) == 0.0);
#ifdef _WIN32
    // STATIC is a predefined system class, so none is registered first.
    HWND h = CreateWindowExA(0, "STATIC", "x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    CHECK(h != nullptr);
    DestroyWindow(h);
#endif
}
