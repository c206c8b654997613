// mpi_descrambler: built by its own issue.
