"""Files read and written safely: inputs opened as regular files only, outputs written whole
or not at all and never over an input."""
