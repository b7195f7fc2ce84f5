"""Peer of the GPU radix sort benchmark: numpy's stable argsort of n random uint32 keys, with the
keys and a uint32 payload gathered into sorted order. Prints "keys_per_s <value>" (best of 5)."""
import sys
import time

import numpy as np

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(1)
keys = rng.integers(0, 2**32, size=n, dtype=np.uint32)
payload = np.arange(n, dtype=np.uint32)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    order = np.argsort(keys, kind="stable")
    sorted_keys, sorted_payload = keys[order], payload[order]
    best = min(best, time.perf_counter() - start)
print(f"keys_per_s {n / best}")
