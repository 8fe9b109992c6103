#include "os/pending.h"
