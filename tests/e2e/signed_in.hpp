// Moved to tests/support so load drivers share it; include "support/signed_in.hpp".
#pragma once

#include "support/signed_in.hpp"
