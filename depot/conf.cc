// Depot configuration and shared state.
