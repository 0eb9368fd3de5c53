"""Record types that the tables hand out."""
