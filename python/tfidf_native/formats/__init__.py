"""The file formats of the field that the package reads and writes: TREC run files and
relevance judgements."""
