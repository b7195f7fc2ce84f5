#version 460
// Least-significant-digit radix sort of 32-bit keys with a 32-bit payload, 8 bits a pass, in the
// reduce-then-scan form over partitions of 3840 keys:
//   INIT       zeroes the four passes' global digit counts (b_globalHist, 4 x 256).
//   UPSWEEP    one group of 256 threads (15 keys each) per partition: its digit counts into
//              b_passHist[digit * p + partition] and, added atomically, into the pass's global
//              counts.
//   SCAN       one group per digit: the exclusive scan of that digit's counts over the partitions
//              (by one thread of the group).
//   DOWNSWEEP  one group of 128 threads (30 keys each) per partition: sorts the partition stably
//              by the digit in shared memory (two 4-bit counting splits), then writes each key and
//              payload to (keys of smaller digits) + (this digit in earlier partitions) + (rank in
//              partition).
// Push words: numKeys, numPartitions, radixShift.
//
// No subgroup operation is used (the subgroup size differs between devices); the groups
// cooperate through shared memory and barriers only, and scans run serially in one invocation:
// few barriers per group, which is what a group's time goes to on devices that run its
// invocations as coroutines switching at every barrier (the downsweep's 128 threads were the
// fastest of 64 to 256 on such a device). Shared memory: DOWNSWEEP 24576 bytes (3840 keys or
// payloads, 16 digits x 128 threads of split counters, 256 words of digit tables; the scans reuse
// the key space while it is free), UPSWEEP 1 KiB, the others none. The engine checks the device's
// limits against these figures when it creates the pipelines (renderer/passes/radix_sort.h).
#include "bindings.glsl"

#define THREADS 256u
#define KEYS_PER_THREAD 15u
#define PARTITION 3840u

// The downsweep's groups: DS_GROUP threads of PARTITION / DS_GROUP keys each
// (kRadixSortDownsweepGroup in renderer/passes/radix_sort.h).
#define DS_GROUP 128
#define DS_THREADS uint(DS_GROUP)
#define DS_KEYS_PER_THREAD (PARTITION / DS_THREADS)

#if defined(DOWNSWEEP)
layout(local_size_x = DS_GROUP) in;
#else
layout(local_size_x = 256) in;
#endif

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

#if defined(INIT)

void main() {
    for (uint pass = 0u; pass < 4u; ++pass) b_globalHist_words[pass * 256u + gl_LocalInvocationID.x] = 0u;
}

#elif defined(UPSWEEP)

shared uint s_hist[256];

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint numKeys = pc.words[0], numPartitions = pc.words[1], shift = pc.words[2];
    const uint part = gl_WorkGroupID.x;
    s_hist[t] = 0u;
    barrier();
    const uint base = part * PARTITION;
    for (uint i = 0u; i < KEYS_PER_THREAD; ++i) {
        const uint index = base + i * THREADS + t;
        if (index < numKeys) atomicAdd(s_hist[(b_sort_words[index] >> shift) & 255u], 1u);
    }
    barrier();
    const uint count = s_hist[t];
    b_passHist_words[t * numPartitions + part] = count;
    if (count != 0u) atomicAdd(b_globalHist_words[(shift >> 3) * 256u + t], count);
}

#elif defined(SCAN)

// One thread walks the digit's counts in partition order (a few hundred words for a million
// keys): no barrier at all, the group's other threads have nothing to do.
void main() {
    if (gl_LocalInvocationID.x != 0u) return;
    const uint numPartitions = pc.words[1];
    const uint row = gl_WorkGroupID.x * numPartitions;
    uint running = 0u;
    for (uint i = 0u; i < numPartitions; ++i) {
        const uint v = b_passHist_words[row + i];
        b_passHist_words[row + i] = running;
        running += v;
    }
}

#elif defined(DOWNSWEEP)

shared uint s_data[PARTITION];       // keys or payloads by position; block-scan space when free
shared uint s_count[16u * DS_THREADS + 256u];  // split counters [digit * DS_THREADS + thread]; then the digit tables

// Inclusive scan of one value per thread over the group, in s_data[0, DS_THREADS). Called by
// every thread; s_data must hold nothing needed across the call. One thread adds the values in
// turn: three barriers instead of a logarithmic scan's fourteen.
uint block_scan(uint v) {
    const uint t = gl_LocalInvocationID.x;
    s_data[t] = v;
    barrier();
    if (t == 0u) {
        uint running = 0u;
        for (uint i = 0u; i < DS_THREADS; ++i) {
            running += s_data[i];
            s_data[i] = running;
        }
    }
    barrier();
    const uint result = s_data[t];
    barrier();
    return result;
}

void main() {
    const uint t = gl_LocalInvocationID.x;
    const uint numKeys = pc.words[0], numPartitions = pc.words[1], shift = pc.words[2];
    const uint part = gl_WorkGroupID.x;
    const uint base = part * PARTITION;
    const uint valid = min(PARTITION, numKeys - base);

    // Thread t holds the partition's keys t * n to t * n + n - 1 (n = DS_KEYS_PER_THREAD), in order. Places past the end
    // hold all-ones keys: they sort after every real key of digit 255 (they come last and the
    // splits are stable), so they take the positions from `valid` on and are never written.
    uint keys[DS_KEYS_PER_THREAD];
    uint values[DS_KEYS_PER_THREAD];
    for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) {
        const uint index = base + t * DS_KEYS_PER_THREAD + i;
        keys[i] = index < numKeys ? b_sort_words[index] : 0xFFFFFFFFu;
        values[i] = index < numKeys ? b_sortPayload_words[index] : 0u;
    }

    // Two stable counting splits on the digit's low and high 4 bits sort the partition by digit.
    for (uint sub = 0u; sub < 8u; sub += 4u) {
        const uint bits = shift + sub;
        uint counts[16];
        for (uint d = 0u; d < 16u; ++d) counts[d] = 0u;
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) counts[(keys[i] >> bits) & 15u] += 1u;
        for (uint d = 0u; d < 16u; ++d) s_count[d * DS_THREADS + t] = counts[d];
        barrier();
        // Exclusive scan of the counters in (digit, thread) order: thread t owns entries
        // [16 t, 16 t + 16).
        uint sum = 0u;
        for (uint j = 0u; j < 16u; ++j) sum += s_count[t * 16u + j];
        uint running = block_scan(sum) - sum;
        for (uint j = 0u; j < 16u; ++j) {
            const uint v = s_count[t * 16u + j];
            s_count[t * 16u + j] = running;
            running += v;
        }
        barrier();
        // Only thread t touches the counters [d * DS_THREADS + t].
        uint positions[DS_KEYS_PER_THREAD];
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) {
            const uint slot = ((keys[i] >> bits) & 15u) * DS_THREADS + t;
            positions[i] = s_count[slot];
            s_count[slot] += 1u;
        }
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) s_data[positions[i]] = keys[i];
        barrier();
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) keys[i] = s_data[t * DS_KEYS_PER_THREAD + i];
        barrier();
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) s_data[positions[i]] = values[i];
        barrier();
        for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) values[i] = s_data[t * DS_KEYS_PER_THREAD + i];
        barrier();
    }

    // Where digit d starts in the sorted partition, and where it goes in the output:
    // s_count[256 + d] = (keys of smaller digits) + (digit d in earlier partitions) - start.
    for (uint d = t; d < 256u; d += DS_THREADS) s_count[d] = 0u;
    barrier();
    for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) atomicAdd(s_count[(keys[i] >> shift) & 255u], 1u);
    barrier();
    // Both exclusive scans over the digits at once: this partition's counts in s_data[0, 256),
    // the pass's global counts in s_data[256, 512).
    for (uint d = t; d < 256u; d += DS_THREADS) {
        s_data[d] = s_count[d];
        s_data[256u + d] = b_globalHist_words[(shift >> 3) * 256u + d];
    }
    barrier();
    if (t == 0u) {
        uint inPartition = 0u, inPass = 0u;
        for (uint d = 0u; d < 256u; ++d) {
            const uint a = s_data[d], b = s_data[256u + d];
            s_data[d] = inPartition;
            s_data[256u + d] = inPass;
            inPartition += a;
            inPass += b;
        }
    }
    barrier();
    for (uint d = t; d < 256u; d += DS_THREADS)
        s_count[256u + d] = s_data[256u + d] + b_passHist_words[d * numPartitions + part] - s_data[d];
    barrier();
    for (uint i = 0u; i < DS_KEYS_PER_THREAD; ++i) {
        const uint position = t * DS_KEYS_PER_THREAD + i;
        if (position >= valid) break;
        const uint target = s_count[256u + ((keys[i] >> shift) & 255u)] + position;
        b_alt_words[target] = keys[i];
        b_altPayload_words[target] = values[i];
    }
}

#endif
