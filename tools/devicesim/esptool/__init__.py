"""Skarvel device simulator: stands in for Espressif's esptool in tests and demos."""

from devicesim.esptool_main import _main  # noqa: F401
