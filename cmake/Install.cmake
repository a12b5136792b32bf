# Install rules: the program, its man page and its documents.
