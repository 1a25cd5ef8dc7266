// Record layouts (checked at compile time by including them) and the
// find-or-create makers of port and VRF entries.
#include <gtest/gtest.h>

#include "core/records.h"
