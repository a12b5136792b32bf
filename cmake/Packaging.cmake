# Debian package made by CPack.
