"""Plain-Python twins of the module's kernels, following the same order of IEEE operations,
so that its results can be checked bit for bit."""
