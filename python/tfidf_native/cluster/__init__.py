"""The fit and the report on a Dask cluster: joining it, the fit where the text is, and the
corpus split into shards."""
