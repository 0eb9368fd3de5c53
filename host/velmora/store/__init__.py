"""In-memory stores that the homepage is served from."""
