"""Skarvel's device simulator.

Simulated ESP32-family boards for tests and demos, and stand-ins for
Espressif's esptool, espsecure and espefuse that drive them. Boards live in
the folder named by SKARVEL_SIM_DIR; `python3 -m devicesim` manages them.
"""
