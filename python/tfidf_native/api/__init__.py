"""The documented Python API, which the commands call too: `fit`, `load_fitted` and
`evaluate`, and what they return (re-exported by the package itself)."""
