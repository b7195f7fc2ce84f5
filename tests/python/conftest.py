import pytest

import qel_py_sdk as sdk

DEFAULT_LOG_FLAGS = sdk.ELogLevel.Warning | sdk.ELogLevel.Error


@pytest.fixture(autouse=True)
def default_log_flags():
    """Every test starts and ends with the console logger's default levels."""
    sdk.set_log_flags(DEFAULT_LOG_FLAGS)
    yield
    sdk.set_log_flags(DEFAULT_LOG_FLAGS)

