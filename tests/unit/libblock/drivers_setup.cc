// Every driver of the program is built in for these tests, as in qzdd, before
// any test opens a device.
#include "libblock/drivers.h"

namespace {
[[maybe_unused]] const bool installed = (bd_install_drivers(), true);
}  // namespace
