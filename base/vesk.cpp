#include <cstdio>
int main() { puts("Vesk 0.4.0"); return 0; }
