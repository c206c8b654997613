// unf_demux: built by its own issue.
