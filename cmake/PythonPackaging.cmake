# CPack package python3-mixfit: filled in below.
