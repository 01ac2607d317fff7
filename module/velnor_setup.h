// The filter's registration record: what self-registration hands to the
// filter mapper and what the filter's GetSetupData returns.
#pragma once

#include "setup_data.h"

extern const AMOVIESETUP_FILTER g_VelnorSetupFilter;
