// demux_user: built by its own issue.
