// zo_record: built by its own issue.
