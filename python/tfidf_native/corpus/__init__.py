"""Corpora and queries: reading them, the TF-IDF fit, and the fitted corpus on disk."""
