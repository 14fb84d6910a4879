// Worker configuration and shared state.
