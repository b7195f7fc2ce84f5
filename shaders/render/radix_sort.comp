#version 460
// Radix sort of 32-bit keys with a 32-bit payload, 8 bits a pass, partitions of 3840 keys
// (256 threads of 15 keys): INIT, UPSWEEP, SCAN (one group per digit), DOWNSWEEP.
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"

layout(local_size_x = 256) in;

#if defined(INIT)
QEL_BUFFER_RW(0, b_globalHist)
#elif defined(UPSWEEP)
QEL_PUSH_WORDS
QEL_BUFFER(0, b_sort)
QEL_BUFFER_RW(1, b_passHist)
QEL_BUFFER_RW(2, b_globalHist)
#elif defined(SCAN)
QEL_PUSH_WORDS
QEL_BUFFER_RW(0, b_passHist)
#elif defined(DOWNSWEEP)
QEL_PUSH_WORDS
QEL_BUFFER(0, b_passHist)
QEL_BUFFER(1, b_globalHist)
QEL_BUFFER(2, b_sort)
QEL_BUFFER(3, b_sortPayload)
QEL_BUFFER_RW(4, b_alt)
QEL_BUFFER_RW(5, b_altPayload)
#else
#error "radix_sort.comp: no program chosen"
#endif

void main() {}
