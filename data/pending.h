// Placeholders for value-model operations that are not built yet.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "data/data.h"

#include "data/array.h"
