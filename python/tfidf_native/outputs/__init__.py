"""Where results go: the terminal, the run manifest, run files, the page and the plot, each a
sink that takes query results as they come and the summary at the end."""
