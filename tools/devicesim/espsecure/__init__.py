"""Skarvel device simulator: stands in for Espressif's espsecure in tests and demos."""

from devicesim.espsecure_main import _main  # noqa: F401
