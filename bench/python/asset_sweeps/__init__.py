"""The sweeps of bench_asset_sizes.py, one module each (see that script for what a module holds)."""
