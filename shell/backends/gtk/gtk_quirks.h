#pragma once

// Toolkit quirks in one place. The indicator library marks its own header's API deprecated in
// favour of a newer protocol library Debian 12 does not ship; its declarations are read with
// that warning off here, and nowhere else.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop
