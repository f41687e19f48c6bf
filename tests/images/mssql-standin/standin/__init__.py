"""A TDS stand-in for SQL Server, for tests: a protocol-level imitation, not SQL Server."""
