# The Debian package: `scripts/package-deb.sh` (cpack -G DEB) makes
# skarvel_<version>_amd64.deb, installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skarvel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Skarvel")
set(CPACK_PACKAGE_CONTACT "Skarvel developers <developers@skarvel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Put ESP32-family boards into flash encryption without bricking them")
set(CPACK_PACKAGE_DESCRIPTION
    "Skarvel generates flash-encryption key files, burns them into the eFuses of\n"
    "ESP32-family boards, encrypts firmware offline and flashes plaintext,\n"
    "pre-encrypted or on-chip-encrypted firmware, in a window (skarvel) or on the\n"
    "command line (pellmark_cli_v3). It runs Espressif's esptool, espsecure and\n"
    "espefuse: those of its bundle, or those the user has (pipx, a virtual\n"
    "environment, ESP-IDF, PlatformIO, the Arduino core, executables on PATH).")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SKARVEL_PROJECT_URL}")
# The libraries the executables link, and the Python modules a bundle of
# esptool 5 imports from the system rather than from the bundle. Every name
# is in Debian 12. reedsolo is not, and Debian 12's python3-rich-click
# (1.6.0) lacks the RichContext that espefuse 5 builds on, so a bundle
# carries both itself; without a bundle the package finds the user's tools
# like any other Skarvel.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6serialport6 (>= 6.4), libqt6sql6 (>= 6.4), libqt6sql6-sqlite, libqt6svg6, libpython3.11, python3-serial, python3-cryptography, python3-bitstring, python3-intelhex, python3-yaml, python3-click, python3-rich, libc6, libstdc++6")
# A ledger shared by stations lives on a PostgreSQL server; pipx installs
# Espressif's tools where Debian 12 has none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql, pipx")
include(CPack)
