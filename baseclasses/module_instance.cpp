/*
 * Defines the module handle, which stays null until code elsewhere assigns it.
 */
#include "module_instance.h"

HINSTANCE g_hInst = nullptr;
