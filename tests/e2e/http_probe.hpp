// Moved to tests/support so load drivers share it; include "support/http_probe.hpp".
#pragma once

#include "support/http_probe.hpp"
