#include "data/pending.h"
