"""Python-side cost of the SDK value types against the same work on plain tuples, in one run.

    .venv/bin/python bench/python/bench_value_types.py [count]     (or: bash scripts/bench.sh value_types)

Prints the best of several repeats per case, in nanoseconds per operation, and each ratio
(SDK / tuple). Not part of the test run.
"""

import sys
import time

import qel_py_sdk as sdk

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 5


def construct_float3(n):
    float3 = sdk.float3
    x, y, z = 1.0, 2.0, 3.0
    for _ in range(n):
        float3(x, y, z)


def construct_tuple(n):
    x, y, z = 1.0, 2.0, 3.0
    for _ in range(n):
        (x, y, z)


def mul_quaternion(n):
    mul = sdk.quaternion_mul
    a = sdk.quaternion(0.1, 0.2, 0.3, 0.9)
    b = sdk.quaternion(-0.4, 0.5, 0.1, 0.7)
    for _ in range(n):
        mul(a, b)


def tuple_mul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (
        aw * bx + ax * bw + ay * bz - az * by,
        aw * by + ay * bw + az * bx - ax * bz,
        aw * bz + az * bw + ax * by - ay * bx,
        aw * bw - ax * bx - ay * by - az * bz,
    )


def mul_tuple(n):
    a = (0.1, 0.2, 0.3, 0.9)
    b = (-0.4, 0.5, 0.1, 0.7)
    for _ in range(n):
        tuple_mul(a, b)


def best_ns_per_op(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        fn(COUNT)
        best = min(best, time.perf_counter_ns() - start)
    return best / COUNT


def main():
    print(f"{COUNT} operations per case, best of {REPEATS}")
    print(f"{'case':<26}{'SDK ns/op':>12}{'tuple ns/op':>14}{'ratio':>8}")
    for name, ours, peer in [
        ("construct float3", construct_float3, construct_tuple),
        ("quaternion_mul", mul_quaternion, mul_tuple),
    ]:
        a, b = best_ns_per_op(ours), best_ns_per_op(peer)
        print(f"{name:<26}{a:>12.1f}{b:>14.1f}{a / b:>8.2f}")


if __name__ == "__main__":
    main()
