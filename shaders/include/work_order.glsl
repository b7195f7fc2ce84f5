// The order in which a program takes the items of its work (the rows of a ray-generation launch,
// the tiles of a dispatch over a tile list). The CPU driver hands each of its threads one
// contiguous run of a dispatch's workgroups, so where the items' costs differ over the image (the
// geometry traced many bounces deep, the sky hardly at all), the thread whose run holds the costly
// part works on alone while the others wait. Taken in this order, every contiguous run of items
// spreads over the whole image: the n items are laid out as g = ceil(sqrt(n)) strands, strand t
// holding items t, t + g, t + 2g, ..., and position j of the order is the j-th item of the
// strands read one after the other. A permutation: every item is taken once, and what an item
// computes does not depend on the position it was taken at, so the images stay the same.
#ifndef QEL_WORK_ORDER_GLSL
#define QEL_WORK_ORDER_GLSL

// The item taken at position j (0 <= j < n) of n.
uint work_order_item(uint j, uint n) {
    if (n <= 2u) return j;
    uint g = uint(sqrt(float(n)));
    while (g * g < n) ++g;
    while (g > 1u && (g - 1u) * (g - 1u) >= n) --g;
    const uint q = n / g;  // every strand holds q items, the first r one more
    const uint r = n % g;
    const uint longItems = r * (q + 1u);
    if (j < longItems) return j / (q + 1u) + (j % (q + 1u)) * g;
    return r + (j - longItems) / q + ((j - longItems) % q) * g;
}

#endif
