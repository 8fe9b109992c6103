// The I/O operations that need the loader, handed to the I/O dispatcher.
#pragma once

// Called by the module registry's start-up.
void u_ipio_load_init(void);
