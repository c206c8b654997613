// zo_descramber: built by its own issue.
