"""Skarvel device simulator: stands in for Espressif's espefuse in tests and demos."""

from devicesim.espefuse_main import _main  # noqa: F401
