"""Queries scored, ranked and measured: the evaluation core, its results and the effectiveness measures."""
