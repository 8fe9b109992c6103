// Functions of the platform layer that other parts call before they exist.
#pragma once

bool os2_test_for_32bit_tcpip(void *buffer);
