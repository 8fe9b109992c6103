// The self-test hook, run once at start-up after the scheduler exists.
#pragma once

void u_bist(void);
