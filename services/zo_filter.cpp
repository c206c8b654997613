// zo_filter: built by its own issue.
