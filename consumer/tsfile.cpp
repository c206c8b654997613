// tsfile: built by its own issue.
